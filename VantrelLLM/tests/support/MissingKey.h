#pragma once

// The check that loading or sanitizing a checkpoint without a tensor fails with the typed load
// error that names it.

#include <gtest/gtest.h>

#include <string>

#include "nn/Module.h"

namespace llmtest {

// load() throws a "key not found" update error whose path is the missing key.
template <class Load>
void expectMissingKeyError(Load&& load, const std::string& missing) {
  try {
    load();
    ADD_FAILURE() << "no error";
  } catch (const nn::UpdateError& error) {
    EXPECT_EQ(error.kind, nn::UpdateError::Kind::keyNotFound);
    EXPECT_EQ(error.path, missing);
  }
}

}  // namespace llmtest
