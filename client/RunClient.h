#pragma once

namespace client {

// The whole orlet-llm command; returns its exit status.
int runClient(int argc, char** argv);

}  // namespace client
