/*
 * Program entry point: passes the arguments to runClient and returns its status.
 */
#include "client/RunClient.h"

int main(int argc, char** argv) {
  return client::runClient(argc, argv);
}
