/*
 * Tests logging from the format call to the final output: redaction, levels, stderr lines and the
 * choice of destination. Most tests install a capturing sink and inspect the records; the stderr
 * tests run without a sink and parse the captured stream instead. The level, reveal setting and
 * destination are process-wide, so a test that changes the level or the reveal setting puts the
 * default back for those that follow.
 */
#include "logging/Logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogOutput.h"

namespace {

using logging::Level;
using logging::LogRecord;
using logging::priv;
using logging::pub;

// Redaction must be checked as the process starts, before any setting is cached.
const bool environmentCleared = (unsetenv("ORLET_LOG_PRIVATE"), true);

class Captured {
 public:
  Captured()
      : sink_([this](const LogRecord& record) {
          // emit calls the sink without holding its own lock, so messages from several threads
          // could arrive here at once.
          std::lock_guard lock(mutex_);
          records_.push_back(record);
        }) {}
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::string only() {
    auto all = records();
    EXPECT_EQ(all.size(), 1u);
    // EXPECT_EQ does not stop the function, so the empty case must be handled before back() is
    // called.
    return all.empty() ? "" : all.back().message;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
  // Declared last so that it is destroyed first: the sink is uninstalled before the mutex and
  // records it uses are gone.
  logging::ScopedTestSink sink_;
};

// Counts how often it is streamed, which shows whether an argument was formatted at all.
struct CountsFormatting {
  int* count;
};
std::ostream& operator<<(std::ostream& out, const CountsFormatting& value) {
  ++*value.count;
  return out << "counted";
}

TEST(Logger, PrivateArgumentsAreRedactedByDefault) {
  ASSERT_TRUE(environmentCleared);
  EXPECT_FALSE(logging::revealPrivate());
  logging::Logger logger("com.example.app.LLM", "engine");
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string expected;
  };
  std::string secret = "my password";
  // Unmarked values are private whatever their type, numbers included. Line breaks are escaped
  // both in the format and in arguments, and a placeholder without an argument is left as it is.
  const Case cases[] = {
      {"plain string", [&] { logger.info("prompt {}", secret); }, "prompt <private>"},
      {"plain number", [&] { logger.info("tokens {}", 42); }, "tokens <private>"},
      {"marked private", [&] { logger.info("p {}", priv(secret)); }, "p <private>"},
      {"marked public", [&] { logger.info("id {}", pub(std::string("A-1"))); }, "id A-1"},
      {"mixed", [&] { logger.notice("{} answered {} in {}s", pub("req"), secret, pub(1.5)); },
       "req answered <private> in 1.5s"},
      {"bool", [&] { logger.info("{}", pub(true)); }, "true"},
      {"braces", [&] { logger.info("{{}} {}", pub(1)); }, "{} 1"},
      {"missing argument", [&] { logger.info("a {} b {}", pub(1)); }, "a 1 b {}"},
      {"newline kept on one line", [&] { logger.info("x\ny {}", pub("a\rb")); }, "x\\ny a\\rb"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so only() sees just that case's record.
    Captured captured;
    c.log();
    EXPECT_EQ(captured.only(), c.expected) << c.name;
  }
}

TEST(Logger, RecordsCarrySubsystemCategoryAndLevel) {
  Captured captured;
  logging::Logger logger("sub.system", "GuidedGenerationLoop");
  logger.info("i");
  logger.notice("n");
  logger.error("e");
  logger.fault("f");
  logger.log(logging::defaultLevel, "d");
  auto records = captured.records();
  ASSERT_EQ(records.size(), 5u);
  // The last entry is notice because defaultLevel is an alias for it.
  const Level levels[] = {Level::info, Level::notice, Level::error, Level::fault, Level::notice};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, levels[i]);
    EXPECT_EQ(records[i].subsystem, "sub.system");
    EXPECT_EQ(records[i].category, "GuidedGenerationLoop");
  }
}

TEST(Logger, LevelsBelowTheMinimumAreDroppedUnformatted) {
  Captured captured;
  logging::Logger logger("s", "c");
  int formatted = 0;
  logger.debug("{}", pub(CountsFormatting{&formatted}));
  EXPECT_EQ(formatted, 0) << "debug is off by default";
  // Of the three calls only the next one is formatted: debug was below info before, and notice is
  // below error afterwards, so the count ends at 1.
  logging::setMinimumLevel(Level::debug);
  logger.debug("{}", pub(CountsFormatting{&formatted}));
  logging::setMinimumLevel(Level::error);
  logger.notice("{}", pub(CountsFormatting{&formatted}));
  logging::setMinimumLevel(Level::info);
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(captured.records().size(), 1u);
  EXPECT_EQ(captured.records()[0].message, "counted");
}

TEST(Logger, RevealingPrivateArgumentsNeedsAnExplicitSetting) {
  struct Case {
    const char* value;
    bool reveal;
  };
  // Only the exact text "1" turns redaction off; other values that look like yes do not.
  const Case cases[] = {{nullptr, false}, {"", false},    {"0", false},
                        {"true", false},  {"yes", false}, {"1", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(logging::revealPrivateSetting(c.value), c.reveal) << (c.value ? c.value : "unset");
  }
  Captured captured;
  logging::Logger logger("s", "c");
  logging::setRevealPrivate(true);
  logger.info("{}", "visible");
  // Checks that redaction comes back, and leaves it on for the stderr test, which relies on it.
  logging::setRevealPrivate(false);
  logger.info("{}", "hidden");
  auto records = captured.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "visible");
  EXPECT_EQ(records[1].message, "<private>");
}

TEST(Logger, StderrLineRedactsAndNothingReachesStdout) {
  // Forced because on a machine with a journal the line might never reach stderr.
  logging::setDestination(logging::Destination::standardError);
  logging::Logger logger("com.example.app.LLM", "engine");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger.info("request {} prompt {}", pub("42"), "the secret prompt");
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.find("the secret prompt"), std::string::npos) << err;
  // The match starts at the level, since the time, process name and process id before it vary
  // between runs.
  EXPECT_NE(err.find("info [com.example.app.LLM:engine] request 42 prompt <private>\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(Logger, ConcurrentMessagesStayWholeLines) {
  logging::setDestination(logging::Destination::standardError);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  testing::internal::CaptureStderr();
  {
    // Holds the threads until all four have started, so that their writes really overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The thread number appears in both category and message: thread 2 logs "[s:c2] message 2
        // 0". A line mixed from two threads would show different numbers.
        logging::Logger logger("s", "c" + std::to_string(t));
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) logger.info("message {} {}", pub(t), pub(i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::istringstream lines(testing::internal::GetCapturedStderr());
  // The message number expected next from each thread. Threads may interleave, but each one's own
  // messages must arrive in order.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("] info [s:c");
    ASSERT_NE(at, std::string::npos) << line;
    int category = -1, t = -1, i = -1, consumed = 0;
    // %n stores how many characters were read and is not counted in the result, hence 3. Comparing
    // it with the line length then shows that nothing trails the message.
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] info [s:c%d] message %d %d%n", &category, &t, &i,
                          &consumed),
              3)
        << line;
    EXPECT_EQ(at + static_cast<std::size_t>(consumed), line.size()) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(category, t);
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

// Gives each test its own temporary directory and removes it afterwards.
class SocketDir : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/orlet-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string bindSocket(const std::string& name) {
    std::string path = dir_ + "/" + name;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket file stays on disk after the close, and chooseDestination looks only at the
    // file's type, so no listener is needed.
    close(fd);
    return path;
  }
  std::string dir_;
};

TEST_F(SocketDir, JournalOnlyWithSupportAndASocket) {
  std::string socketPath = bindSocket("socket");
  std::string filePath = dir_ + "/file";
  std::ofstream(filePath) << "not a socket";
  using logging::Destination;
  // Journal needs both conditions. The other cases each break one: no support, no file at the
  // path, or a file that is not a socket.
  EXPECT_EQ(logging::chooseDestination(true, socketPath), Destination::journal);
  EXPECT_EQ(logging::chooseDestination(false, socketPath), Destination::standardError);
  EXPECT_EQ(logging::chooseDestination(true, dir_ + "/missing"), Destination::standardError);
  EXPECT_EQ(logging::chooseDestination(true, filePath), Destination::standardError);
}

}  // namespace
