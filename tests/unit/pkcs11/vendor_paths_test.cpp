// The vendor descriptors' default libraries, as each kind of system joins
// them, and the digest name sign_raw digests by.
#include <gtest/gtest.h>

#include <string>

#include "modules/frames/pkcs11_frame.hpp"
#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"

namespace {

using vrk::gen_api::PlatformKind;
using vrk::modules::frames::get_oss_paths;
using vrk::modules::frames::Pkcs11Descriptor;
using vrk::modules::frames::raw_digest_name;
using vrk::modules::mod_pkcs11_vendors::vendor;

// The kind passed in picks the joining rules for both paths, whichever system a path is meant for.
// Under Windows rules the macOS path gets backslashes after its first piece, and "C:\" already
// ends in a separator, so none is added. Under macOS or Linux rules a backslash is an ordinary
// character, so "C:\" still gets a slash and the result starts "C:\/Windows".
TEST(VendorPaths, EachKindOfSystemJoinsThePiecesByItsOwnRules) {
    const struct {
        const Pkcs11Descriptor& module;
        PlatformKind kind;
        std::string macos;
        std::string win;
    } cases[] = {
        {vendor("safenet"), PlatformKind::MacOS, "/usr/local/lib/libeToken.dylib",
         "C:\\/Windows/System32/eTPKCS11.dll"},
        {vendor("safenet"), PlatformKind::Windows, "/usr\\local\\lib\\libeToken.dylib",
         "C:\\Windows\\System32\\eTPKCS11.dll"},
        {vendor("camerfirma"), PlatformKind::Linux,
         "/Library/bit4id/pkcs11/libbit4xpki.dylib", "C:\\/Windows/System32/bit4xpki.dll"},
        {vendor("camerfirma"), PlatformKind::Windows,
         "/Library\\bit4id\\pkcs11\\libbit4xpki.dylib", "C:\\Windows\\System32\\bit4xpki.dll"},
        {vendor("certigna"), PlatformKind::Windows, "/Library\\SCMiddleware\\libidop11.dylib",
         "C:\\Program Files\\Smart Card Middleware\\bin\\idoPKCS.dll"},
        {vendor("certigna"), PlatformKind::Linux, "/Library/SCMiddleware/libidop11.dylib",
         "C:\\/Program Files/Smart Card Middleware/bin/idoPKCS.dll"},
        {vendor("certinomis"), PlatformKind::Windows, "/usr\\local\\lib\\libeTPkcs11.dylib",
         "C:\\Windows\\System32\\eToken.dll"},
        {vendor("chambersign"), PlatformKind::Windows,
         "/Library\\SCMiddleware\\libidop11.dylib",
         "C:\\Program Files\\Idopte\\Smart Card Middleware\\bin\\idoPKCS.dll"},
        {vendor("eherkenning"), PlatformKind::Windows,
         "/Applications\\tokenadmin.app\\Contents\\Frameworks\\libaetpkss.dylib",
         "C:\\Windows\\System32\\aetpkssw.dll"},
        {vendor("eherkenning"), PlatformKind::MacOS,
         "/Applications/tokenadmin.app/Contents/Frameworks/libaetpkss.dylib", "C:\\/Windows/System32/aetpkssw.dll"},
    };
    // The trace names the vendor and the expected Windows path, because the same vendor appears
    // with more than one kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module.name) + " " + c.win);
        const auto paths = get_oss_paths(c.module, c.kind);
        // Both optionals are dereferenced directly, so a vendor added to this table must have a
        // macOS and a Windows library.
        EXPECT_EQ(paths.macos_path->string(), c.macos);
        EXPECT_EQ(paths.win_path->string(), c.win);
        EXPECT_FALSE(paths.linux_path.has_value());
    }
}

TEST(VendorPaths, AWindowsPieceWithADriveOrARootReplacesWhatCameBefore) {
    using vrk::modules::frames::join_library_path;
    // "D:\" carries its own drive and root, so "x" is dropped. It also ends in a separator, so
    // "lib" follows directly, and the extension is added after a dot.
    constexpr std::string_view drive[] = {"x", "D:\\", "lib"};
    EXPECT_EQ(join_library_path(drive, "dll", PlatformKind::Windows), "D:\\lib.dll");
    // A root without a drive replaces the directories but keeps the drive: "D:\x" followed by "\y"
    // gives "D:\y".
    constexpr std::string_view root[] = {"D:\\x", "\\y", "lib"};
    EXPECT_EQ(join_library_path(root, "dll", PlatformKind::Windows), "D:\\y\\lib.dll");
    // With slashes there is no drive to keep, so a piece that starts at the root discards
    // everything before it.
    constexpr std::string_view unix_root[] = {"x", "/y", "lib"};
    EXPECT_EQ(join_library_path(unix_root, "so", PlatformKind::Linux), "/y/lib.so");
}

// Upper and mixed case come back as the lower-case digest name. The lookup does not trim: "
// sha384" with its leading blank does not count as sha384 and comes back unchanged.
TEST(VendorPaths, RawDataIsDigestedByTheMechanismTheTokenHashesWith) {
    const struct {
        std::string algorithm;
        std::string digest;
    } cases[] = {
        {"sha256", "sha256"}, {"SHA384", "sha384"}, {"Sha512", "sha512"},
        // Names without a mechanism keep the digest their name maps to.
        {"sha2_384", "sha2_384"}, {"md5", "md5"}, {" sha384", " sha384"},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_digest_name(c.algorithm), c.digest) << c.algorithm;
}

}  // namespace
