#include <memory>

#include "engine/OrletMLXBackend.h"
#include "service/ServiceMain.h"

int main() {
  return service::serviceMain([] { return std::make_shared<engine::OrletMLXBackend>(); });
}
