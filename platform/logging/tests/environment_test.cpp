/*
 * Checks the behaviour that depends on the process's surroundings. The reveal setting is cached on
 * first use, so the variable is set during static initialization, before a test can log.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "logging/LogOutput.h"
#include "logging/Logger.h"

namespace {

// Read once, at the first message of the process.
const bool environmentSet = (setenv("ORLET_LOG_PRIVATE", "1", 1), true);

TEST(LoggingEnvironment, DevelopmentSettingRevealsPrivateArguments) {
  ASSERT_TRUE(environmentSet);
  std::string message;
  logging::ScopedTestSink sink([&](const logging::LogRecord& record) { message = record.message; });
  logging::Logger("s", "c").info("prompt {}", "in the clear");
  EXPECT_EQ(message, "prompt in the clear");
}

// Nothing here calls setDestination, so destination() has to make its own choice.
TEST(LoggingEnvironment, DestinationFollowsThisMachine) {
  EXPECT_EQ(logging::destination(),
            logging::chooseDestination(logging::haveJournalSupport(),
                                       std::string(logging::kJournalSocket)));
}

}  // namespace
