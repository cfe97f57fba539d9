// The user file's grammar and limits.
#include "device/run/user_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/foundation/test_temp_dir.h"

namespace vk::device {
namespace {

UserStep Parsed(const std::string& text) {
  auto step = ParseUserLine({"flow", 7, text});
  EXPECT_TRUE(step.ok()) << text << ": " << (step.ok() ? "" : step.error().description);
  return step.ok() && step.value() ? *step.value() : UserStep{};
}

TEST(UserScriptTest, ChecksAndWaitsParseTheirSubjectToTheEndOfTheLine) {
  using Check = UserStep::Check;
  using Kind = UserStep::Kind;
  // Rows that name no seconds for a `wait for` expect 10, the value of kStepPatience. The plain
  // `wait` rows expect kText and an empty subject because those are UserStep's defaults. In "wait
  // for text 911" the number is the only word, so it is the text and not the seconds. "1e1" is
  // also 10, so in that row it is the subject "Saved!", without the number, that shows the last
  // word was taken as seconds.
  const struct {
    const char* line;
    Kind kind;
    Check check;
    const char* subject;
    double seconds;
  } cases[] = {
      {"expect text Number added to contact", Kind::kExpect, Check::kText, "Number added to contact", 0},
      {"expect no text Saved!", Kind::kExpect, Check::kNoText, "Saved!", 0},
      {"expect  text   spaced  out  ", Kind::kExpect, Check::kText, "spaced  out", 0},
      {"expect alert Saved!", Kind::kExpect, Check::kAlert, "Saved!", 0},
      {"expect button Done", Kind::kExpect, Check::kButton, "Done", 0},
      {"expect screen new-contact", Kind::kExpect, Check::kScreen, "new-contact", 0},
      {"expect output launch count: 1", Kind::kExpect, Check::kOutput, "launch count: 1", 0},
      {"expect text no text", Kind::kExpect, Check::kText, "no text", 0},
      {"wait for text Ada Lovelace", Kind::kWaitFor, Check::kText, "Ada Lovelace", 10},
      {"wait for text Ada Lovelace 0.5", Kind::kWaitFor, Check::kText, "Ada Lovelace", 0.5},
      // A text that ends in a number is followed by the seconds.
      {"wait for text Call 911 3", Kind::kWaitFor, Check::kText, "Call 911", 3},
      {"wait for text 911", Kind::kWaitFor, Check::kText, "911", 10},
      {"wait for alert Saved! 1e1", Kind::kWaitFor, Check::kAlert, "Saved!", 10},
      {"wait 2.5", Kind::kWait, Check::kText, "", 2.5},
      {"wait 0", Kind::kWait, Check::kText, "", 0},
      {"wait 604800", Kind::kWait, Check::kText, "", 604800},
  };
  for (const auto& c : cases) {
    UserStep step = Parsed(c.line);
    EXPECT_EQ(step.kind, c.kind) << c.line;
    EXPECT_EQ(step.check, c.check) << c.line;
    EXPECT_EQ(step.subject, c.subject) << c.line;
    // Exact comparison of doubles works here because 0.5, 2.5 and the whole numbers in the table
    // have exact binary forms.
    EXPECT_EQ(step.seconds, c.seconds) << c.line;
    EXPECT_EQ(step.source.line, 7);
  }
  // A skipped line is a success holding an empty optional, not an error. Blanks before the '#'
  // don't stop it from being a comment.
  EXPECT_FALSE(ParseUserLine({"flow", 1, "   # a comment"}).value());
  EXPECT_FALSE(ParseUserLine({"flow", 1, " \t "}).value());
  EXPECT_EQ(Parsed("tap Done").Where(), "flow:7: tap Done");
}

TEST(UserScriptTest, MalformedLinesSayWhereAndWhy) {
  // Each message is a part that the description must contain. Rows starting with "flow:3:" also
  // pin the place; the others pin only the reason. 1e10 is a readable number beyond the 604800
  // limit, while 1e400 is too large for a double; both get the same message. "wait for text Saved!
  // 1e9" shows that a last word in number form but out of range is an error and doesn't become
  // part of the text.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"tapp Done", "flow:3: unknown user action \"tapp Done\"; did you mean tap? (the actions are tap, "
                    "cancel, edit, save, allow, deny, limit, reload, wait, quit, expect, wait for)"},
      {"wait 1e10", "flow:3: wait: \"1e10\" is not a number of seconds from 0 to 604800 (a week)"},
      {"wait -1", "is not a number of seconds"},
      {"wait inf", "is not a number of seconds"},
      {"wait nan", "is not a number of seconds"},
      {"wait 0x10", "is not a number of seconds"},
      {"wait 1e400", "is not a number of seconds"},
      {"wait", "flow:3: wait takes a number of seconds"},
      {"wait for text Saved! 1e9", "\"1e9\" is not a number of seconds"},
      {"wait for button Done", "wait for takes text or alert"},
      {"wait for text", "wait for text needs what to wait for"},
      {"expect screen sheet", "expect screen takes contact, new-contact, prompt or none, not \"sheet\""},
      {"expect colour red", "expect takes text, no text, alert, button, screen or output"},
      {"expect text", "expect text needs what to look for"},
      {"tap", "tap needs an argument"},
      {"quit now", "quit takes nothing after it"},
      {"edit {\"givenName\": 3}", "edit takes a contact record as JSON"},
      // A control byte in a line is shown escaped, never sent to the terminal.
      {"tap\x1b[2J", "\"tap\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    auto step = ParseUserLine({"flow", 3, c.line});
    // The checks below read error(), which only a failed result has, so an accepted line ends the
    // test here.
    ASSERT_FALSE(step.ok()) << c.line;
    EXPECT_NE(step.error().description.find(c.message), std::string::npos)
        << c.line << ": " << step.error().description;
    // The expected "\\x1b" is four printable characters; this checks that the raw escape byte
    // appears nowhere in the description.
    EXPECT_EQ(step.error().description.find('\x1b'), std::string::npos);
  }
}

class ReadUserScriptTest : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" as written on every platform. The temporary stream is closed at the
  // end of its statement, so the content is flushed before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  }
  // Members are initialized in the order they are declared, so `temp` has to stay above `dir`,
  // which takes its path from it.
  vk::TestTempDir temp;
  const std::string dir = temp.path();
};

TEST_F(ReadUserScriptTest, ReadsLinesWithTheirNumbersUpToTheLimits) {
  // Four lines come back: the blank one and the comment are kept, so "quit" is still number 4, and
  // a last line without a line break counts too.
  auto lines = ReadUserScript(Write("ok", "tap Done\r\n\n# note\nquit"), nullptr);
  ASSERT_TRUE(lines.ok()) << lines.error().description;
  ASSERT_EQ(lines.value().size(), 4u);
  EXPECT_EQ(lines.value()[3].text, "quit");
  EXPECT_EQ(lines.value()[3].line, 4);
  EXPECT_EQ(lines.value()[0].file, dir + "/ok");

  // Each file passes one limit by one and stays within the others: 100001 empty lines are only
  // 100001 bytes, and the line of 1048577 bytes is a single line far below the 64 MiB allowed for
  // a file.
  const struct {
    std::string name, text, message;
  } too_large[] = {
      {"many", std::string(kMaxUserLines + 1, '\n'), "more than 100000 lines"},
      {"long", std::string(kMaxUserLineBytes + 1, 'x'), "line 1 is longer than 1048576 bytes"},
  };
  for (const auto& c : too_large) {
    auto r = ReadUserScript(Write(c.name, c.text), nullptr);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, kUserScriptTooLarge);
    EXPECT_NE(r.error().description.find(c.message), std::string::npos) << r.error().description;
  }
  auto missing = ReadUserScript(dir + "/none", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, kUserScriptUnreadable);
  auto directory = ReadUserScript(dir, nullptr);
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().description.find("it is a directory"), std::string::npos);
}

TEST_F(ReadUserScriptTest, AFifoIsReadOnceItsWriterCloses) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // The stream closes at the end of the statement, which gives the reader its end of input.
  std::thread writer([&] { std::ofstream(fifo) << "allow\nquit\n"; });
  auto lines = ReadUserScript(fifo, nullptr);
  // The join comes before the ASSERT lines because a failed one returns from the test, and
  // destroying a thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(lines.ok()) << lines.error().description;
  ASSERT_EQ(lines.value().size(), 2u);
  EXPECT_EQ(lines.value()[1].text, "quit");
}

}  // namespace
}  // namespace vk::device
