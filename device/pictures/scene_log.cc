/*
 * Turns scene changes and other events into lines of JSON in a file or on standard output. Append
 * names the change's kind and hands over to AppendEvent, which builds the object, serialises it
 * and writes it in one call. Failures come back as errors that name the option, and nothing here
 * retries.
 */
#include "device/pictures/scene_log.h"


namespace vk::device {

using uikit::SceneChange;

const char* ChangeKindName(SceneChange::Kind kind) {
  switch (kind) {
    case SceneChange::Kind::kWindowShown: return "windowShown";
    case SceneChange::Kind::kPresented: return "presented";
    case SceneChange::Kind::kDismissed: return "dismissed";
    case SceneChange::Kind::kAlertShown: return "alertShown";
    case SceneChange::Kind::kAlertDismissed: return "alertDismissed";
    case SceneChange::Kind::kIndicatorAdded: return "indicatorAdded";
    case SceneChange::Kind::kIndicatorRemoved: return "indicatorRemoved";
    case SceneChange::Kind::kContentChanged: return "contentChanged";
    case SceneChange::Kind::kPromptShown: return "promptShown";
    case SceneChange::Kind::kPromptAnswered: return "promptAnswered";
  }
  // The switch has no default, so a compiler's switch warning can point at an enumerator without a
  // name; a value outside the list ends here.
  return "change";
}

Result<std::unique_ptr<SceneLog>> SceneLog::Open(FileSystem& fs, const std::string& path) {
  if (path == "-") return std::unique_ptr<SceneLog>(new SceneLog(StandardOutputFile(), path));
  auto file = fs.NewWritableFile(path);
  if (!file.ok()) return Error{kCocoaErrorDomain, 642, "--scene-json: " + file.error().description};
  return std::unique_ptr<SceneLog>(new SceneLog(std::move(file.value()), path));
}

SceneLog::~SceneLog() = default;

Status SceneLog::Append(double time, const SceneChange& change, const Dynamic& scene) {
  return AppendEvent(time, ChangeKindName(change.kind), change.description, scene);
}

Status SceneLog::AppendEvent(double time, const std::string& kind, const std::string& description,
                             const Dynamic& scene) {
  Dynamic line{{"time", time},
               {"change", {{"kind", kind}, {"description", description}}},
               {"scene", scene}};
  // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
  // the added "\n" is the only one. Invalid UTF-8 is replaced, where the default handler would
  // throw.
  const std::string text = line.dump(-1, ' ', false, Dynamic::error_handler_t::replace) + "\n";
  if (Status s = file_->Append(text); !s.ok()) {
    // Domain and code stay those of the failed write; only the description gains the option and
    // path.
    return Error{s.error().domain, s.error().code,
                 "--scene-json: cannot write " + path_ + ": " + s.error().description};
  }
  return Status::Ok();
}

}  // namespace vk::device
