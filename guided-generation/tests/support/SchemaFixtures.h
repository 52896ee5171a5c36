#pragma once

// The real-world schemas of the schema fuzz target's seeds and the valid documents that the
// tests and benchmarks write under them.

#include <string>
#include <vector>

namespace GuidedGeneration::testing {

// The seeds that come with a valid document, sorted.
std::vector<std::string> schemaNames();
// The schema and its document, without trailing whitespace.
std::string schemaNamed(const std::string& name);
std::string instanceNamed(const std::string& name);

}  // namespace GuidedGeneration::testing
