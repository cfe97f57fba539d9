// The address book's label constants (raw values as stored) and their English
// localized texts. Thread-safe: constant tables only.
#pragma once

#include <string>

namespace vk {

inline constexpr const char* kCNLabelHome = "_$!<Home>!$_";
inline constexpr const char* kCNLabelWork = "_$!<Work>!$_";
inline constexpr const char* kCNLabelOther = "_$!<Other>!$_";
inline constexpr const char* kCNLabelSchool = "_$!<School>!$_";
inline constexpr const char* kCNLabelPhoneNumberMobile = "_$!<Mobile>!$_";
inline constexpr const char* kCNLabelPhoneNumberMain = "_$!<Main>!$_";
inline constexpr const char* kCNLabelPhoneNumberiPhone = "iPhone";
inline constexpr const char* kCNLabelPhoneNumberHomeFax = "_$!<HomeFAX>!$_";
inline constexpr const char* kCNLabelPhoneNumberWorkFax = "_$!<WorkFAX>!$_";
inline constexpr const char* kCNLabelPhoneNumberOtherFax = "_$!<OtherFAX>!$_";
inline constexpr const char* kCNLabelPhoneNumberPager = "_$!<Pager>!$_";
inline constexpr const char* kCNLabelURLAddressHomePage = "_$!<HomePage>!$_";
inline constexpr const char* kCNLabelEmailiCloud = "iCloud";
inline constexpr const char* kCNLabelDateAnniversary = "_$!<Anniversary>!$_";

// The localized text of a label: the English text of a predefined label
// ("home", "mobile", "home fax", ...); any other label as it is. The empty
// label has no localized text (empty result).
std::string LocalizedStringForLabel(const std::string& label);

// The localized text of an instant-message service: the service's name
// ("AIM", "Skype", ...); an unknown service as it is.
std::string LocalizedStringForService(const std::string& service);

}  // namespace vk
