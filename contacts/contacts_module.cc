#include "contacts/contacts_module.h"

#include "contacts/contacts_bridge.h"
#include "contacts/record.h"
#include "platform/foundation/log.h"
#include "platform/imageio/image_source.h"
#include "platform/photos/photo_library.h"

namespace vk::contacts {
namespace {

// Owns the platform queue on which access requests answer, and the bridge.
class ContactsNativeModule : public script::NativeModule {
 public:
  ContactsNativeModule(const script::ModuleContext& ctx, PermissionPrompter* prompter)
      : platform_queue_(*ctx.scheduler, "contacts.platform") {
    BridgeEnvironment env;
    env.device_dir = ctx.device_dir;
    env.bundle = ctx.main_bundle;
    env.container = ctx.container;
    env.fs = ctx.fs;
    env.scheduler = ctx.scheduler;
    env.platform_queue = &platform_queue_;
    env.prompter = prompter;
    bridge_ = ContactsBridge::Create(std::move(env));
  }

  void ExportMethods(script::MethodTable& table) override { bridge_->ExportMethods(table); }

 private:
  SerialQueue platform_queue_;
  std::shared_ptr<ContactsBridge> bridge_;
};

ContactStoreEnvironment ToolEnvironment(const std::string& device_dir) {
  ContactStoreEnvironment env;
  env.device_dir = device_dir;
  env.unrestricted = true;
  return env;
}

}  // namespace

script::ModuleDefinition ContactsModule(PermissionPrompter* prompter) {
  script::ModuleDefinition def;
  def.name = "Contacts";
  def.requires_main_queue_setup = true;
  def.create = [prompter](const script::ModuleContext& ctx) -> std::unique_ptr<script::NativeModule> {
    return std::make_unique<ContactsNativeModule>(ctx, prompter);
  };
  return def;
}

Status ImportContactRecords(const std::string& device_dir, const Dynamic& records) {
  if (!records.is_array()) {
    return Error{kCocoaErrorDomain, 3840, "the contacts file must hold a JSON list of records"};
  }
  CNContactStore store(ToolEnvironment(device_dir));
  MappingOptions mapping{true, nullptr, [&](const std::string& path) -> std::optional<std::string> {
                           if (path.empty()) return std::nullopt;
                           // As for the application: an image that decodes,
                           // within the one size cap.
                           auto bytes = RealFileSystem().ReadFileAtMost(path, imageio::kMaxImageBytes);
                           if (!bytes.ok() || bytes.value().empty()) return std::nullopt;
                           if (auto image = imageio::DecodeImage(bytes.value()); !image.ok()) {
                             SystemLog("the picture " + path + " is not used: " +
                                       image.error().description);
                             return std::nullopt;
                           }
                           return std::move(bytes.value());
                         }};
  CNSaveRequest request;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto fault = ValidateRecord(records[i])) {
      return Error{kContactsErrorDomain, kCNErrorValidationTypeMismatch,
                   "record " + std::to_string(i) + ": " + *fault};
    }
    auto id = records[i].find("recordID");
    CNMutableContact contact =
        id != records[i].end() && id->is_string() && !id->get<std::string>().empty()
            ? CNMutableContact::WithIdentifier(id->get<std::string>())
            : CNMutableContact();
    ApplyRecord(records[i], contact, mapping);
    request.AddContact(contact, std::nullopt);
  }
  return store.ExecuteSaveRequest(request);
}

Result<Dynamic> ListContactRecords(const std::string& device_dir) {
  Dynamic out = Dynamic::array();
  // Listing changes nothing: a device without an address book has none.
  if (!RealFileSystem().Exists(device_dir + "/AddressBook/AddressBook.sqlitedb")) return out;
  ContactStoreEnvironment env = ToolEnvironment(device_dir);
  env.read_only = true;
  CNContactStore store(env);
  CNContactFetchRequest request{RecordKeys(true, false), std::nullopt, true};
  Status s = store.EnumerateContacts(request, [&](const CNContact& c, bool&) {
    out.push_back(ContactToRecord(c, RecordOptions{true, nullptr}));
  });
  if (!s.ok()) return s.error();
  return out;
}

Result<std::string> AddPhotoToLibrary(const std::string& device_dir, const std::string& file) {
  return PhotoLibrary(device_dir).AddImageFile(file);
}

}  // namespace vk::contacts
