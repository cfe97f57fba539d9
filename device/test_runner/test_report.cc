/*
 * Turns the results of a test run into JSON, JUnit XML and a one-line summary, and reads the JSON
 * back under strict checks. A RunReport goes out through ReportToJson and comes back from a file
 * by way of ReadReportFile, ParseJson and ReportFromJson, which takes each member through a Reader
 * that remembers the first thing wrong. Both report writers pass what flows printed through
 * CleanText, since a script can print bytes that neither format carries. The reports are returned
 * in memory, and WriteOutputFile is the separate step that puts bytes on disk. Nothing here keeps
 * state between calls, and failures come back as errors in one shared domain.
 */
#include "device/test_runner/test_report.h"

#include <libxml/xmlwriter.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/foundation/file_system.h"

namespace vk::device::test_runner {
namespace {

// The codes used in this domain are 1 for JSON that is not a valid report, 2 for a report file
// that cannot be read or understood, 3 for JUnit writing and 4 for output files.
constexpr const char* kReportErrorDomain = "VeskoraTestReportErrorDomain";
// ReportFromJson compares this text and kVersion for equality, so changing either makes reports
// written earlier unreadable.
constexpr const char* kFormat = "veskora-host test report";
constexpr int kVersion = 1;
// A report file larger than this is refused unread.
constexpr std::size_t kMaxReportBytes = 1024ull * 1024 * 1024;

// Decodes one UTF-8 character at `s[i]`; answers its length (0 when the
// bytes there are not one well-formed character) and sets `code`.
std::size_t DecodeUtf8(const std::string& s, std::size_t i, char32_t& code) {
  // Reads bytes as unsigned, because plain char may be signed and bytes from 0x80 up would then
  // compare and shift as negative numbers.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  // The smallest code that needs a sequence of this length; a smaller result means the character
  // was encoded in more bytes than it needs.
  char32_t min;
  if (c < 0x80) {
    code = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, code = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, code = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, code = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a character.
    return 0;
  }
  // Text cut in the middle of a character ends here, before the loop could read past the end.
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: for C3 A9 the lead byte leaves 0x03, and (0x03 << 6) |
  // 0x29 gives 0xE9.
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, codes past the end of Unicode and surrogates. C0 80 decodes to 0,
  // below its minimum of 0x80, and ED A0 80 decodes to 0xD800, a surrogate.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// `text` with every byte sequence that is not a well-formed UTF-8 character
// (and, for XML, every character XML 1.0 cannot carry) replaced by U+FFFD.
std::string CleanText(const std::string& text, bool for_xml) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t len = DecodeUtf8(text, i, code);
    if (len == 0) {
      // Only one byte is skipped, so decoding resumes at the very next one: C3 28 becomes U+FFFD
      // followed by "(", and the three bytes of an encoded surrogate become three U+FFFD.
      out += kReplacement;
      ++i;
      continue;
    }
    // XML 1.0 allows tab, line feed and carriage return but no other code below 0x20, and an
    // escape such as &#7; is not allowed for them either. Surrogates need no test here, as
    // DecodeUtf8 has already refused them.
    const bool xml_bad = (code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
                         code == 0xFFFE || code == 0xFFFF;
    if (for_xml && xml_bad) {
      out += kReplacement;
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

// An unset number is written as null rather than left out, because Reader::Member treats an absent
// member as an error.
Dynamic OptionalNumber(const std::optional<double>& v) { return v ? Dynamic(*v) : Dynamic(nullptr); }

// Reading a report back, member by member.
class Reader {
 public:
  // `where` is put in front of the error message as it is, so it has to bring its own separator.
  explicit Reader(std::string where) : where_(std::move(where)) {}
  std::optional<Error> error;

  // The one way to a member for the typed readers below. Once an error is set it answers nullptr,
  // so they return empty values and a caller can read on and test `error` at the end. The pointer
  // leads into `object` and is good only as long as that lives unchanged.
  const Dynamic* Member(const Dynamic& object, const char* key, const std::string& at) {
    if (error) return nullptr;
    // The key is looked for first because operator[] on a const object requires it to be present.
    if (!object.is_object() || !object.contains(key)) {
      Fail(Path(at, key) + " is missing");
      return nullptr;
    }
    return &object[key];
  }
  std::string Text(const Dynamic& object, const char* key, const std::string& at) {
    const Dynamic* v = Member(object, key, at);
    if (v && !v->is_string()) Fail(Path(at, key) + " must be a text");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  // Null is a valid value here and gives nullopt, but a missing member is still an error.
  std::optional<std::string> OptionalText(const Dynamic& object, const char* key,
                                          const std::string& at) {
    const Dynamic* v = Member(object, key, at);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) Fail(Path(at, key) + " must be a text or null");
    return v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
  }
  bool Bool(const Dynamic& object, const char* key, const std::string& at) {
    const Dynamic* v = Member(object, key, at);
    if (v && !v->is_boolean()) Fail(Path(at, key) + " must be true or false");
    return v && v->is_boolean() && v->get<bool>();
  }
  // Nullopt means null when `nullable` is true and no error is set; otherwise it means the read
  // failed.
  std::optional<double> Number(const Dynamic& object, const char* key, const std::string& at,
                               bool nullable) {
    const Dynamic* v = Member(object, key, at);
    if (!v || (nullable && v->is_null())) return std::nullopt;
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0) {
      Fail(Path(at, key) + " must be a number, 0 or more" + (nullable ? ", or null" : ""));
      return std::nullopt;
    }
    return v->get<double>();
  }
  // Takes integers only, so 3.0 is refused although its value is whole. `max` also keeps the value
  // within the narrower type that the caller casts it to.
  std::optional<long long> Whole(const Dynamic& object, const char* key, const std::string& at,
                                 bool nullable, long long max) {
    const Dynamic* v = Member(object, key, at);
    if (!v || (nullable && v->is_null())) return std::nullopt;
    if (!v->is_number_integer() || v->get<long long>() < 0 || v->get<long long>() > max) {
      Fail(Path(at, key) + " must be a whole number from 0 to " + std::to_string(max) +
           (nullable ? ", or null" : ""));
      return std::nullopt;
    }
    return v->get<long long>();
  }
  const Dynamic* List(const Dynamic& object, const char* key, const std::string& at) {
    const Dynamic* v = Member(object, key, at);
    if (v && !v->is_array()) {
      Fail(Path(at, key) + " must be a list");
      return nullptr;
    }
    return v;
  }
  // Keeps the first error and drops later ones, since those may only follow from the empty values
  // handed out after it.
  void Fail(const std::string& message) {
    if (!error) error = Error{kReportErrorDomain, 1, where_ + message};
  }
  // Builds the place named in messages: "flows[3]" and "name" give "flows[3].name", and an empty
  // `at`, the top level, gives just the key.
  static std::string Path(const std::string& at, const char* key) {
    return at.empty() ? std::string(key) : at + "." + key;
  }

 private:
  std::string where_;
};

}  // namespace

// Counted afresh on each call, and failed() is derived from it, so the two always add up to the
// number of flows.
std::size_t RunReport::passed() const {
  std::size_t n = 0;
  for (const FlowResult& f : flows) n += f.passed ? 1 : 0;
  return n;
}

std::string TailOf(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // The cut moves forward over continuation bytes so that the tail starts on a whole character.
  // With 70000 bytes and a max of 65536 it starts at 4464, and up to 4467 if that falls inside a
  // character. The added first line comes on top of `max`.
  std::size_t cut = text.size() - max;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return "(the first " + std::to_string(cut) + " bytes are left out)\n" + text.substr(cut);
}

// Drops decimals as the value grows, which keeps about three digits in view.
std::string FormatSeconds(double seconds) {
  char buf[64];
  if (seconds < 10) {
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  } else if (seconds < 100) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  }
  return buf;
}

// Host time is the sum over the flows, with an unset one counted as 0, so parallel jobs can make
// it larger than the wall time. Two flows, one with 12.5 host seconds and one with none, give
// "host time 12.5 s" beside a wall time of "3.50 s".
std::string SummaryLine(const RunReport& report) {
  double host = 0;
  for (const FlowResult& f : report.flows) host += f.host_seconds.value_or(0);
  std::string line = std::to_string(report.passed()) + " passed, " +
                     std::to_string(report.failed()) + " failed (" +
                     std::to_string(report.flows.size()) +
                     (report.flows.size() == 1 ? " flow" : " flows") + ", host time " +
                     FormatSeconds(host) + ", wall time " + FormatSeconds(report.wall_seconds) +
                     ", " + std::to_string(report.jobs) + (report.jobs == 1 ? " job)" : " jobs)");
  return line;
}

Dynamic ReportToJson(const RunReport& report) {
  // Made an array explicitly because a default Dynamic is null, and a report without flows must
  // still hold a list for ReportFromJson to accept it. The same goes for the pictures and not_run
  // lists.
  Dynamic flows = Dynamic::array();
  for (const FlowResult& f : report.flows) {
    Dynamic pictures = Dynamic::array();
    for (const PictureOutcome& p : f.pictures) {
      pictures.push_back({{"file", CleanText(p.file, false)},
                          {"result", p.result},
                          {"differentPixels", p.different_pixels},
                          {"detail", CleanText(p.detail, false)}});
    }
    // A failed flow needs a non-empty failure text: ReportFromJson refuses a failed flow without
    // one. For a passed flow the failure is written as null whatever the field holds.
    flows.push_back(
        {{"name", CleanText(f.name, false)},
         {"file", CleanText(f.file, false)},
         {"passed", f.passed},
         {"exitStatus", f.exit_status ? Dynamic(*f.exit_status) : Dynamic(nullptr)},
         {"hostSeconds", OptionalNumber(f.host_seconds)},
         {"wallSeconds", f.wall_seconds},
         {"failure", f.passed ? Dynamic(nullptr) : Dynamic(CleanText(f.failure, false))},
         {"output", CleanText(f.output, false)},
         {"log", CleanText(f.log, false)},
         {"pictures", pictures},
         {"artifacts", f.artifacts ? Dynamic(CleanText(*f.artifacts, false)) : Dynamic(nullptr)}});
  }
  Dynamic not_run = Dynamic::array();
  for (const std::string& n : report.not_run) not_run.push_back(CleanText(n, false));
  // The summary is there for other readers of the JSON; ReportFromJson skips it and the counts are
  // worked out again from the flows. A member added here stays unread until ReportFromJson asks
  // for it.
  return {{"format", kFormat},
          {"version", kVersion},
          {"shard", report.shard ? Dynamic{{"index", report.shard->index},
                                           {"count", report.shard->count}}
                                 : Dynamic(nullptr)},
          {"flowsFound", report.flows_found},
          {"jobs", report.jobs},
          {"startedAt", report.started_at},
          {"wallSeconds", report.wall_seconds},
          {"interrupted", report.interrupted},
          {"notRun", not_run},
          {"summary",
           {{"total", report.flows.size()}, {"passed", report.passed()}, {"failed", report.failed()}}},
          {"flows", flows}};
}

// Format and version are checked before anything else, so a foreign file or another version is
// named as such and not as a report with some member missing. The rest is read straight through,
// and the first error found is returned in place of the partly filled report.
Result<RunReport> ReportFromJson(const Dynamic& json) {
  Reader r("");
  RunReport report;
  if (!json.is_object() || !json.contains("format") || json["format"] != kFormat) {
    return Error{kReportErrorDomain, 1, "not a veskora-host test report (its \"format\" is not \"" +
                                            std::string(kFormat) + "\")"};
  }
  if (!json.contains("version") || json["version"] != kVersion) {
    return Error{kReportErrorDomain, 1,
                 "a report of another version (this program reads version " +
                     std::to_string(kVersion) + ")"};
  }
  if (const Dynamic* shard = r.Member(json, "shard", ""); shard && !shard->is_null()) {
    const auto index = r.Whole(*shard, "index", "shard", false, kMaxShards);
    const auto count = r.Whole(*shard, "count", "shard", false, kMaxShards);
    if (index && count) {
      // Whole lets 0 through, so this sets the lower bound; index 4 with count 3 is refused here
      // too. The count then needs no check of its own, being at least as large as the index.
      if (*index < 1 || *index > *count) r.Fail("shard.index must be from 1 to shard.count");
      report.shard = Shard{static_cast<int>(*index), static_cast<int>(*count)};
    }
  }
  // The value_or defaults here and below matter only after an error, when the report is dropped
  // anyway.
  report.flows_found = static_cast<std::size_t>(
      r.Whole(json, "flowsFound", "", false, 1ll << 40).value_or(0));
  report.jobs = static_cast<int>(r.Whole(json, "jobs", "", false, 1 << 20).value_or(1));
  report.started_at = r.Text(json, "startedAt", "");
  report.wall_seconds = r.Number(json, "wallSeconds", "", false).value_or(0);
  report.interrupted = r.Bool(json, "interrupted", "");
  if (const Dynamic* list = r.List(json, "notRun", "")) {
    // Stopping at the first error spares a walk through the rest of a long list whose result would
    // not be used.
    for (std::size_t i = 0; i < list->size() && !r.error; ++i) {
      if (!(*list)[i].is_string()) r.Fail("notRun[" + std::to_string(i) + "] must be a text");
      else report.not_run.push_back((*list)[i].get<std::string>());
    }
  }
  if (const Dynamic* list = r.List(json, "flows", "")) {
    for (std::size_t i = 0; i < list->size() && !r.error; ++i) {
      const Dynamic& f = (*list)[i];
      const std::string at = "flows[" + std::to_string(i) + "]";
      if (!f.is_object()) {
        r.Fail(at + " must be an object");
        break;
      }
      FlowResult flow;
      flow.name = r.Text(f, "name", at);
      // An unreadable name comes back empty as well, so this speaks only when the name was read
      // and really is empty.
      if (!r.error && flow.name.empty()) r.Fail(at + ".name must not be empty");
      flow.file = r.Text(f, "file", at);
      flow.passed = r.Bool(f, "passed", at);
      if (auto s = r.Whole(f, "exitStatus", at, true, 255)) flow.exit_status = static_cast<int>(*s);
      flow.host_seconds = r.Number(f, "hostSeconds", at, true);
      flow.wall_seconds = r.Number(f, "wallSeconds", at, false).value_or(0);
      // Null, as written for a passed flow, becomes an empty text; the next check refuses that for
      // a failed flow.
      flow.failure = r.OptionalText(f, "failure", at).value_or("");
      if (!r.error && !flow.passed && flow.failure.empty()) r.Fail(at + ".failure must say why it failed");
      flow.output = r.Text(f, "output", at);
      flow.log = r.Text(f, "log", at);
      flow.artifacts = r.OptionalText(f, "artifacts", at);
      if (const Dynamic* pictures = r.List(f, "pictures", at)) {
        for (std::size_t k = 0; k < pictures->size() && !r.error; ++k) {
          const std::string pat = at + ".pictures[" + std::to_string(k) + "]";
          PictureOutcome p;
          p.file = r.Text((*pictures)[k], "file", pat);
          p.result = r.Text((*pictures)[k], "result", pat);
          p.different_pixels = r.Whole((*pictures)[k], "differentPixels", pat, false, 1ll << 50).value_or(0);
          p.detail = r.Text((*pictures)[k], "detail", pat);
          flow.pictures.push_back(std::move(p));
        }
      }
      report.flows.push_back(std::move(flow));
    }
  }
  // Each read above records its trouble in `r`, so this test must stay after the last of them.
  if (r.error) return *r.error;
  return report;
}

// Puts the path in front of the message and gives code 2 whichever step failed, so code 1 from
// ReportFromJson does not reach the caller.
Result<RunReport> ReadReportFile(const std::string& path) {
  auto bytes = RealFileSystem().ReadFileAtMost(path, kMaxReportBytes);
  if (!bytes.ok()) return Error{kReportErrorDomain, 2, path + ": " + bytes.error().description};
  auto json = ParseJson(bytes.value());
  if (!json.ok()) return Error{kReportErrorDomain, 2, path + ": " + json.error().description};
  auto report = ReportFromJson(json.value());
  if (!report.ok()) return Error{kReportErrorDomain, 2, path + ": " + report.error().description};
  return report;
}

Result<std::string> ReportToJUnit(const RunReport& report) {
  struct Freer {
    void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
    void operator()(xmlTextWriter* w) const { xmlFreeTextWriter(w); }
  };
  // Declared before the writer so that it is destroyed after it: freeing the writer flushes into
  // this buffer.
  std::unique_ptr<xmlBuffer, Freer> buffer(xmlBufferCreate());
  if (!buffer) return Error{kReportErrorDomain, 3, "out of memory writing the JUnit report"};
  std::unique_ptr<xmlTextWriter, Freer> w(xmlNewTextWriterMemory(buffer.get(), 0));
  if (!w) return Error{kReportErrorDomain, 3, "out of memory writing the JUnit report"};
  bool ok = true;
  // libxml2 writer calls answer a negative number on failure. One failure keeps `ok` false while
  // the later calls still run, and the result is tested once at the end.
  auto check = [&ok](int rc) { ok = ok && rc >= 0; };
  auto x = [](const char* s) { return reinterpret_cast<const xmlChar*>(s); };
  auto start = [&](const char* name) { check(xmlTextWriterStartElement(w.get(), x(name))); };
  auto end = [&] { check(xmlTextWriterEndElement(w.get())); };
  // The writer escapes markup characters itself, so values are passed unescaped. CleanText turns a
  // NUL byte into U+FFFD, without which c_str() would end the value there.
  auto attr = [&](const char* name, const std::string& value) {
    check(xmlTextWriterWriteAttribute(w.get(), x(name), x(CleanText(value, true).c_str())));
  };
  auto text = [&](const std::string& value) {
    check(xmlTextWriterWriteString(w.get(), x(CleanText(value, true).c_str())));
  };
  auto seconds = [](double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return std::string(buf);
  };
  check(xmlTextWriterSetIndent(w.get(), 1));
  check(xmlTextWriterSetIndentString(w.get(), x("  ")));
  check(xmlTextWriterStartDocument(w.get(), nullptr, "UTF-8", nullptr));
  // Counts the flows that have a result; names in not_run do not appear in the XML.
  const std::string tests = std::to_string(report.flows.size());
  const std::string failures = std::to_string(report.failed());
  start("testsuites");
  attr("name", "veskora-host test");
  attr("tests", tests);
  attr("failures", failures);
  attr("errors", "0");
  attr("time", seconds(report.wall_seconds));
  start("testsuite");
  attr("name", "veskora-host test");
  attr("tests", tests);
  attr("failures", failures);
  attr("errors", "0");
  attr("skipped", "0");
  attr("time", seconds(report.wall_seconds));
  if (!report.started_at.empty()) attr("timestamp", report.started_at);
  for (const FlowResult& f : report.flows) {
    start("testcase");
    attr("name", f.name);
    // The last slash splits off the directory: "a/b/c" gives "a.b", and "login", having no slash,
    // gives "flows".
    const auto slash = f.name.rfind('/');
    std::string classname = slash == std::string::npos ? "flows" : f.name.substr(0, slash);
    for (char& c : classname) c = c == '/' ? '.' : c;
    attr("classname", classname);
    attr("file", f.file);
    attr("time", seconds(f.wall_seconds));
    // The time attribute already holds the wall time, so host time goes into a property, and the
    // element is left out when it is unknown.
    if (f.host_seconds) {
      start("properties");
      start("property");
      attr("name", "hostSeconds");
      attr("value", seconds(*f.host_seconds));
      end();
      end();
    }
    if (!f.passed) {
      start("failure");
      // The attribute takes the first line only; without a line break find answers npos and substr
      // takes the whole text. The full failure follows as the element's content.
      attr("message", f.failure.substr(0, f.failure.find('\n')));
      attr("type", "FlowFailed");
      text(f.failure);
      end();
    }
    start("system-out");
    text(f.output);
    end();
    start("system-err");
    text(f.log);
    end();
    end();  // testcase
  }
  end();  // testsuite
  end();  // testsuites
  check(xmlTextWriterEndDocument(w.get()));
  w.reset();  // flushes into the buffer
  // After a failed call the XML may be incomplete, so the buffer is not handed out.
  if (!ok) return Error{kReportErrorDomain, 3, "cannot write the JUnit report"};
  // Copies the bytes into a string, since the buffer is freed on return.
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

Status WriteOutputFile(const std::string& path, const std::string& bytes) {
  struct stat st;
  // lstat looks at a link itself, not at its target, so links are refused. When lstat fails, as
  // for a path that does not exist yet, the write goes ahead and reports any trouble of its own.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)   ? "a directory"
                       : S_ISLNK(st.st_mode) ? "a symbolic link"
                                             : "not a regular file";
    return Error{kReportErrorDomain, 4,
                 "cannot write " + path + ": it is " + what + "; give a path for a regular file"};
  }
  Status s = RealFileSystem().WriteFileAtomically(path, bytes);
  if (!s.ok()) return Error{kReportErrorDomain, 4, "cannot write " + path + ": " + s.error().description};
  return Status::Ok();
}

}  // namespace vk::device::test_runner
