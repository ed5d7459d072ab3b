/*
 * Judges a path by its attributes, then its owner, then its access list, and returns the first
 * objection with a remedy to show the user, or nothing when no check objects. The TrustNeed moves
 * the bar: safe_holder also accepts system accounts as owner, and users_own stops after the owner
 * and a device check, without looking at the list. SIDs are compared as binary values throughout
 * and turned into text only for messages.
 */
#include "platform/trust.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

// One of these bits in an entry is enough to count as writing. WRITE_DAC and WRITE_OWNER belong
// here because their holder can grant itself the rest. Plain read and execute, 0x1200A9, shares no
// bit with the mask.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The SID of the user this process runs as, or none.
std::vector<BYTE> own_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call is expected to fail: it only reports the size needed. If it leaves 0, the result
  // stays empty, which the caller takes as "user unknown".
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::vector<BYTE> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // The SID lies inside `buffer`, so its bytes are copied out to outlive it.
    sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(sid, type) != FALSE;
}

// TrustedInstaller is a service SID, not a well-known one.
bool is_trusted_installer(PSID sid) {
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                              &installer)) {
    return false;
  }
  const bool same = EqualSid(sid, installer) != FALSE;
  LocalFree(installer);
  return same;
}

// Compares the SID itself, not group membership: an administrator's personal account does not
// match.
bool is_system_account(PSID sid) {
  return is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid) ||
         is_trusted_installer(sid);
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "another account";
  std::string result = win32::to_utf8(text);
  LocalFree(text);
  return result;
}

}  // namespace

std::optional<Distrust> why_distrusted(const std::filesystem::path& path, TrustNeed need) {
  const std::wstring wide = path.wstring();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Distrust{fmt::format("cannot be looked at (error {})", GetLastError()),
                    "check that it exists and that you may open the folders above it"};
  }
  // GetFileAttributesW describes the link itself, not its target, so a link is caught here.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Distrust{"is a link (a reparse point)", "put the folder itself in its place"};
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return Distrust{fmt::format("has rights that cannot be read (error {})", status),
                    "check its security settings"};
  }
  // `owner` and `dacl` point into this one allocation, so it must live until the last check and
  // they are never freed themselves.
  const std::unique_ptr<void, LocalFreer> hold(descriptor);
  std::vector<BYTE> me = own_sid();
  if (me.empty()) return Distrust{"cannot be compared with this user", "run as a normal user"};
  const PSID user = me.data();
  // The owner matters whatever the list says, since an owner can normally rewrite it. A folder
  // owned by Administrators passes for safe_holder but not for own_private.
  const bool owner_ok =
      owner != nullptr &&
      (EqualSid(owner, user) || (need == TrustNeed::safe_holder && is_system_account(owner)));
  if (!owner_ok) {
    return Distrust{
        fmt::format("belongs to {}, not to this user", owner ? sid_text(owner) : "nobody"),
        need == TrustNeed::own_private
            ? fmt::format("remove it (or choose another KIV_HOME), or take it over: "
                          "takeown /f \"{}\"",
                          win32::to_utf8(wide))
        : need == TrustNeed::safe_holder ? "install it where only you or the system can write"
                                         : "only a file of your own counts: make it yourself"};
  }
  if (need == TrustNeed::users_own) {
    if ((attributes & FILE_ATTRIBUTE_DEVICE) == 0) return std::nullopt;
    return Distrust{"is neither a regular file nor a directory",
                    "put a file of your own in its place"};
  }
  // A null list grants everyone full access; an empty one grants nothing and passes the loop
  // below.
  if (dacl == nullptr) {
    return Distrust{"has no access list, so everyone may write it",
                    fmt::format("icacls \"{}\" /inheritance:r /grant:r \"%USERNAME%\":F",
                                win32::to_utf8(wide))};
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // Such an entry is only a template for children and gives no rights on this object.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    // The SID is stored in place, starting at this field.
    const PSID who = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(who, user) || is_system_account(who) || is_well_known(who, WinCreatorOwnerSid)) {
      continue;
    }
    return Distrust{
        fmt::format("lets {} write it", sid_text(who)),
        fmt::format("icacls \"{}\" /remove:g *{}", win32::to_utf8(wide), sid_text(who))};
  }
  return std::nullopt;
}

}  // namespace kiv::platform
