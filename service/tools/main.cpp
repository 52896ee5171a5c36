#include <memory>

#include "service/ServiceMain.h"
#include "service/tools/PlaceholderBackend.h"

int main() {
  return service::serviceMain([] { return std::make_shared<service::PlaceholderBackend>(); });
}
