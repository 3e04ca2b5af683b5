// Which PKCS#11 library files vrk-api loads: only those that root alone can
// change (the file and every folder above it, links resolved), or files in a
// folder given with --pkcs11.trusted-folder. Against SoftHSM2 copies and a
// library whose constructor writes a proof file, through a vendor module's
// token route; and the whole chain a page would use to plant code: a
// file-exchange type bound to the user's home, the library stored there with
// `download`, its path set through the PKCS#11 configuration route; and a
// root's library whose run path sends the loader to the user's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/base64.hpp"
#include "pkcs11/softhsm.hpp"
#include "reader/library_file_check.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/root_only_folder.hpp"
#include "support/shared_object.hpp"
#include "support/unprivileged.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t kNobody = kUnprivilegedUid;
const std::string kConfig = "/v3/modules/pkcs11/apps/token/config";
const std::string kHsmReader = "/v3/modules/safenet/apps/token/readers/HSM/";
const std::string kOrigin = "https://a.example";
const std::string kLog = "vrk_api_main=info,vrk_api=debug,vrk_reader=debug";

ApiError error(VRKError e) { return {long(info(e).status), info(e).code}; }

void set_owner(const fs::path& path, uid_t owner) {
    if (::lchown(path.c_str(), owner, owner) != 0) throw std::runtime_error("cannot chown " + path.string());
}

// A folder with `mode`, owned by `owner`.
fs::path folder(const fs::path& path, unsigned mode, uid_t owner = 0) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms(mode));
    set_owner(path, owner);
    return path;
}

// A root-owned copy of `from` (mode 0644) at `to`.
std::string copy_of(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms(0644));
    return to.string();
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The signature openssl makes of `data` with the SoftHSM token's key 01
// (RSA PKCS#1 v1.5 over SHA-256: the same bytes as the token's).
std::string openssl_signature(const std::string& data) {
    const fs::path d = SoftHsm::instance().folder();
    write_text(d / "input.bin", data);
    const std::string command = "openssl dgst -sha256 -sign " + (d / "key.pem").string() + " -out " +
                                (d / "expected.sig").string() + " " + (d / "input.bin").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64::encode(read_text(d / "expected.sig"));
}

ApiOptions softhsm_options(std::vector<std::string> args = {}) {
    auto& hsm = SoftHsm::instance();
    args.insert(args.begin(), "-k");
    return {.scenario = {{"readers", {{{"id", "HSM"}, {"name", hsm.slot_description()}}}}},
            .args = std::move(args),
            .log = kLog,
            .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}};
}

void use_library(ApiInstance& api, const std::string& path) {
    ASSERT_EQ(api.data_of(api.post(kConfig, {{"linux", path}})), json({{"linux", path}}));
}

TEST(Pkcs11LibraryRule, SoftHsmInTheSystemFolderSigns) {
    ApiInstance api(softhsm_options());
    ASSERT_NE(api.port(), 0) << api.output();
    use_library(api, kSoftHsmLibrary);
    const std::string data = "signed by the system's SoftHSM";
    const json body = {{"algorithm", "sha256"}, {"data", base64::encode(data)}, {"pin", "1234"}, {"osDialog", false}};
    EXPECT_EQ(api.data_of(api.post(kHsmReader + "sign", body)), json({{"data", openssl_signature(data)}}));
    EXPECT_TRUE(mapped_files(api.process().pid()).count(fs::canonical(kSoftHsmLibrary).string()));
    // Run as root (as the suite is), vrk-api says what that means for pages.
    if (::geteuid() == 0) {
        EXPECT_TRUE(api.logged("Running as root: the pages this API serves reach what root reaches"));
    }
}

// Copies of SoftHSM in test folders: only the one in the trusted folder, and
// links that lead to root's own, are loaded; a refusal answers as a library
// that fails to load, with the reason at DEBUG.
TEST(Pkcs11LibraryRule, CopiesLoadOnlyWhereRootAloneOrTheCommandLineTrusts) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders are given to another user: needs root";
    // Below folders root alone may change, so that each case is refused for
    // its own folder alone and root's trusted folder is trusted.
    if (root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    TempDir dir(root_only_folder());
    const fs::path t = dir.path();
    const std::string in_users = copy_of(kSoftHsmLibrary, folder(t / "user", 0755, kNobody) / "libsofthsm2.so");
    // Trusted on the command line but another account's: trusted for nothing.
    const fs::path trusted = folder(t / "trusted", 0755, kNobody);
    const std::string in_others_trusted = copy_of(kSoftHsmLibrary, trusted / "libsofthsm2.so");
    const fs::path own_trusted = folder(t / "own-trusted", 0755);
    const std::string in_trusted = copy_of(kSoftHsmLibrary, own_trusted / "libsofthsm2.so");
    const fs::path sticky = folder(t / "sticky", 01777);
    const std::string under_sticky = copy_of(kSoftHsmLibrary, folder(sticky / "root", 0755) / "libsofthsm2.so");
    const std::string under_group =
        copy_of(kSoftHsmLibrary, folder(folder(t / "group", 0775) / "inner", 0755) / "libsofthsm2.so");
    fs::create_symlink(in_users, t / "to-user.so");
    fs::create_symlink(under_sticky, trusted / "to-sticky.so");
    fs::create_symlink(kSoftHsmLibrary, t / "to-system.so");
    // The proof library: loaded, it leaves "proof" behind.
    const fs::path proof = t / "proof";
    const std::string proof_in_users = copy_of(VRK_PROOF_LIBRARY, t / "user" / "libtoken.so");
    const std::string proof_in_trusted = copy_of(VRK_PROOF_LIBRARY, own_trusted / "libtoken.so");

    auto options = softhsm_options(
        {"--pkcs11.trusted-folder", trusted.string(), "--pkcs11.trusted-folder", own_trusted.string()});
    options.env["VRK_PROOF_FILE"] = proof.string();
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    const pid_t pid = api.process().pid();
    const auto before = mapped_files(pid);

    const struct {
        std::string path;
        bool loads;
    } cases[] = {
        {in_users, false},
        {(t / "to-user.so").string(), false},
        {under_sticky, false},
        {(trusted / "to-sticky.so").string(), false},
        {under_group, false},
        {proof_in_users, false},
        {in_others_trusted, false},
        {in_trusted, true},
        {(t / "to-system.so").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        use_library(api, c.path);
        const auto answer = api.get(kHsmReader + "info");
        if (c.loads) {
            EXPECT_EQ(api.data_of(answer)["info"]["label"], "Test Token");
            // Kept initialised after the request: mapped now, by its own path.
            EXPECT_TRUE(mapped_files(pid).count(fs::canonical(c.path).string()));
        } else {
            EXPECT_EQ(api.error_of(answer), error(VRKError::PKCS11Exception));
        }
    }
    const auto after = mapped_files(pid);
    for (const auto& refused : {in_users, under_sticky, under_group, proof_in_users}) {
        EXPECT_FALSE(after.count(refused)) << refused << " was loaded";
    }
    EXPECT_FALSE(before.count(in_trusted));
    EXPECT_FALSE(fs::exists(proof));
    EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: a folder above it is not owned by root"));
    EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: a folder above it is writable by others than root"));

    // The proof library has teeth: from the trusted folder its constructor
    // runs (its C_GetFunctionList then fails, so the answer is the same).
    use_library(api, proof_in_trusted);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_TRUE(fs::exists(proof));
}

// A library of root's, in a folder of root's, whose run path names a folder
// the user can write: a page could store a library there under the name the
// first one needs (a file-exchange type bound to that folder) and have its
// constructor run in vrk-api. The library is refused and nothing of it runs;
// the same library searching a folder of root's loads, its dependency with it.
TEST(Pkcs11LibraryRule, ALibraryWhoseRunPathOthersCanChangeIsNotLoaded) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders are given to another user: needs root";
    if (root_only_folder().empty())
        GTEST_SKIP() << "no folder here lies below folders root alone may change";
    TempDir dir(root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    if (!reader_lib::folder_may_hold_libraries(t, {}))
        GTEST_SKIP() << t << " lies below a folder others than root may change";
    const fs::path users = folder(t / "user", 0755, kNobody);
    const fs::path roots = folder(t / "deps", 0755);
    const fs::path libraries = folder(t / "lib", 0755);
    // The needed library (its file name is its DT_SONAME), whose constructor
    // writes the proof: the user's own copy in the user's folder, and root's.
    const std::string needed = fs::path(VRK_PROOF_LIBRARY).filename().string();
    set_owner(copy_of(VRK_PROOF_LIBRARY, users / needed), kNobody);
    copy_of(VRK_PROOF_LIBRARY, roots / needed);
    const auto searching = [&](const fs::path& run_path) {
        const fs::path library = libraries / ("lib-searching-" + run_path.filename().string() + ".so");
        build_shared_object(library, "extern \"C\" unsigned long C_GetFunctionList(void**) { return 5; }\n",
                            {"-Wl,--enable-new-dtags", "-Wl,-rpath," + run_path.string(), "-Wl,--no-as-needed",
                             VRK_PROOF_LIBRARY});
        return library.string();
    };
    const std::string searching_users = searching(users);
    const std::string searching_roots = searching(roots);

    const fs::path proof = t / "proof";
    auto options = softhsm_options();
    options.env["VRK_PROOF_FILE"] = proof.string();
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();

    use_library(api, searching_users);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_FALSE(fs::exists(proof)) << "the user's library ran in vrk-api";
    EXPECT_FALSE(mapped_files(api.process().pid()).count(searching_users));
    EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: a folder its run path names is not root's alone and not "
                           "trusted"));

    // The proof has teeth: searching root's folder, the library and its
    // dependency load (its C_GetFunctionList then fails, so the answer is the same).
    use_library(api, searching_roots);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_TRUE(fs::exists(proof));
}

// The loader's whole search, in a layout below folders root alone may
// change: a root's library needing "libmid-*.so" by name through its run path,
// which needs the proof library by name through its own. Planted code would
// run (a) through the second library's run path naming the user's folder,
// (b) through LD_LIBRARY_PATH naming the user's folder, (c) through a
// trusted folder anybody may write, named in a run path. Each is refused
// with no proof left; root's chain of the same shape loads.
class Pkcs11LoaderSearch : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the folders are given to another user: needs root";
        if (root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
        dir_ = std::make_unique<TempDir>(root_only_folder());
        t_ = fs::canonical(dir_->path());
        users_ = folder(t_ / "user", 0755, kNobody);
        open_ = folder(t_ / "open", 0777);
        roots_ = folder(t_ / "deps", 0755);
        folder(t_ / "lib", 0755);
        // The proof library (its file name is its DT_SONAME): the user's own
        // copies, and root's.
        set_owner(copy_of(VRK_PROOF_LIBRARY, users_ / proof_name()), kNobody);
        set_owner(copy_of(VRK_PROOF_LIBRARY, open_ / proof_name()), kNobody);
        copy_of(VRK_PROOF_LIBRARY, roots_ / proof_name());
    }
    static std::string proof_name() { return fs::path(VRK_PROOF_LIBRARY).filename().string(); }
    static ApiError refused() { return error(VRKError::PKCS11Exception); }

    // A library of root's in "lib" needing `needed` (a file whose name is its
    // DT_SONAME) by name, through `run_path` (none: no run path).
    std::string library(const std::string& name, const fs::path& needed, const std::string& run_path) {
        std::vector<std::string> args = {"-Wl,--no-as-needed", "-Wl,-soname," + name};
        if (!run_path.empty()) args.insert(args.end(), {"-Wl,--enable-new-dtags", "-Wl,-rpath," + run_path});
        args.push_back(needed.string());
        const fs::path out = t_ / "lib" / name;
        build_shared_object(out, "extern \"C\" unsigned long C_GetFunctionList(void**) { return 5; }\n", args);
        return out.string();
    }
    // The first library's request: refused or loaded, and the proof.
    void expect(ApiInstance& api, const std::string& path, bool loads, const std::string& reason = {}) {
        SCOPED_TRACE(path);
        use_library(api, path);
        // The libraries' C_GetFunctionList fails: loaded or not, the same answer.
        EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), refused());
        EXPECT_EQ(fs::exists(proof()), loads);
        if (!loads) {
            EXPECT_FALSE(mapped_files(api.process().pid()).count(path));
        }
        if (!reason.empty()) {
            EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: " + reason));
        }
    }
    fs::path proof() const { return t_ / "proof"; }
    ApiOptions options(std::vector<std::string> args = {}) const {
        auto out = softhsm_options(std::move(args));
        out.env["VRK_PROOF_FILE"] = proof().string();
        return out;
    }

    std::unique_ptr<TempDir> dir_;
    fs::path t_, users_, open_, roots_;
};

TEST_F(Pkcs11LoaderSearch, ADependencysOwnRunPathTwoLevelsDown) {
    const fs::path middle_users = library("libmid-users.so", users_ / proof_name(), users_.string());
    fs::rename(middle_users, roots_ / "libmid-users.so");
    const std::string planted = library("libtop-users.so", roots_ / "libmid-users.so", roots_.string());
    ApiInstance api(options());
    ASSERT_NE(api.port(), 0) << api.output();
    expect(api, planted, false, "a folder its run path names is not root's alone and not trusted");

    // Root's chain of the same shape: two levels of run paths, then the proof.
    const fs::path middle_roots = library("libmid-roots.so", roots_ / proof_name(), roots_.string());
    fs::rename(middle_roots, roots_ / "libmid-roots.so");
    expect(api, library("libtop-roots.so", roots_ / "libmid-roots.so", roots_.string()), true);
}

TEST_F(Pkcs11LoaderSearch, LdLibraryPathNamingTheUsersFolder) {
    // No run path: the loader finds the proof through LD_LIBRARY_PATH.
    const std::string planted = library("libtop-env.so", users_ / proof_name(), "");
    auto with_env = options();
    with_env.env["LD_LIBRARY_PATH"] = users_.string();
    ApiInstance api(with_env);
    ASSERT_NE(api.port(), 0) << api.output();
    expect(api, planted, false, "a folder of LD_LIBRARY_PATH is not root's alone and not trusted");
    const std::string warning = "No PKCS11 library is loaded while LD_LIBRARY_PATH names a folder";
    // Said once, however often the load is refused.
    expect(api, planted, false);
    std::size_t warnings = 0;
    const std::string output = api.output();
    for (auto at = output.find(warning); at != std::string::npos; at = output.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << output;

    // With root's folder there the same library loads, and the proof with it.
    auto with_roots = options();
    with_roots.env["LD_LIBRARY_PATH"] = roots_.string();
    ApiInstance roots(with_roots);
    ASSERT_NE(roots.port(), 0) << roots.output();
    expect(roots, planted, true);
    EXPECT_FALSE(roots.logged(warning));
}

TEST_F(Pkcs11LoaderSearch, ATrustedFolderAnybodyMayWriteIsTrustedForNothing) {
    const std::string planted = library("libtop-open.so", open_ / proof_name(), open_.string());
    ApiInstance api(options({"--pkcs11.trusted-folder", open_.string()}));
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_TRUE(api.logged("PKCS11 trusted folder refused, trusted for nothing")) << api.output();
    EXPECT_FALSE(api.logged("PKCS11 libraries trusted in folder: " + open_.string()));
    expect(api, planted, false, "a folder its run path names is not root's alone and not trusted");
    // Nor does a library lying in it load.
    expect(api, (open_ / proof_name()).string(), false);

    // A trusted folder of root's alone is trusted as before.
    const fs::path kept = folder(t_ / "trusted", 0755);
    copy_of(VRK_PROOF_LIBRARY, kept / proof_name());
    const std::string searching = library("libtop-trusted.so", kept / proof_name(), kept.string());
    ApiInstance trusting(options({"--pkcs11.trusted-folder", kept.string()}));
    ASSERT_NE(trusting.port(), 0) << trusting.output();
    EXPECT_TRUE(trusting.logged("PKCS11 libraries trusted in folder: " + kept.string()));
    expect(trusting, searching, true);
}

// A library found through a link: the loader expands its $ORIGIN from the
// path it opened it by, "s1/libdep-*.so" (a link of root's to
// "s2/real/libdep-*.so"), so "$ORIGIN/../user" is the user's folder, where a
// page could store a library of the needed name; from the resolved path it
// would be "s2/user", which does not exist. Refused, with no proof; the same
// chain naming "$ORIGIN/../deps", root's, loads.
TEST_F(Pkcs11LoaderSearch, AnOriginReachedThroughALinkIsTheFolderOfTheLink) {
    folder(t_ / "s1", 0755);
    folder(folder(t_ / "s2", 0755) / "real", 0755);
    const auto through_link = [&](const std::string& name, const std::string& run_path) {
        const fs::path dependency = t_ / "s2" / "real" / name;
        build_shared_object(dependency, "extern \"C\" int vrk_dependency() { return 1; }\n",
                            {"-Wl,--no-as-needed", "-Wl,-soname," + name, "-Wl,--enable-new-dtags",
                             "-Wl,-rpath," + run_path, (roots_ / proof_name()).string()});
        fs::create_symlink("../s2/real/" + name, t_ / "s1" / name);
        return library("libtop-" + name, dependency, (t_ / "s1").string());
    };
    const std::string planted = through_link("libdep-users.so", "$ORIGIN/../user");
    const std::string roots = through_link("libdep-roots.so", "$ORIGIN/../deps");
    ApiInstance api(options());
    ASSERT_NE(api.port(), 0) << api.output();
    expect(api, planted, false, "a folder its run path names is not root's alone and not trusted");
    expect(api, roots, true);
}

// A scratch folder t_ below folders root alone may change, that uid 65534
// (the account vrk-api runs as in these fixtures) may enter.
class UnprivilegedScratch : public testing::Test {
protected:
    void SetUp() override {
        if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
        if (root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
        dir_ = std::make_unique<TempDir>(root_only_folder());
        t_ = fs::canonical(dir_->path());
        fs::permissions(t_, fs::perms(0755));
        if (!reachable_for_unprivileged(t_)) GTEST_SKIP() << "uid 65534 cannot enter " << t_;
    }

    std::unique_ptr<TempDir> dir_;
    fs::path t_;
};

// A trusted folder is the folder that was trusted at start-up. vrk-api runs
// as the user (uid 65534) who owns the folders from "vgood" down, below
// folders root alone may change, so a program of that user (a page through
// file exchange, say) may rename them and make new ones; the test makes those
// moves itself, as that user would.
class Pkcs11TrustedFolderIdentity : public UnprivilegedScratch {
protected:
    void SetUp() override {
        UnprivilegedScratch::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vgood_ = folder(t_ / "vgood", 0755, kNobody);
        proofs_ = folder(t_ / "proofs", 0755, kNobody);
    }
    // A copy of the proof library at `to`, the user's.
    static std::string users_library(const fs::path& to) {
        copy_of(VRK_PROOF_LIBRARY, to);
        set_owner(to, kNobody);
        return to.string();
    }
    fs::path proof() const { return proofs_ / "proof"; }
    ApiOptions options(const fs::path& trusted) const {
        return {.scenario = {{"readers", {{{"id", "HSM"}, {"name", "Token Reader"}}}}},
                .args = {"--pkcs11.trusted-folder", trusted.string()},
                .log = kLog,
                .env = {{"VRK_PROOF_FILE", proof().string()}},
                .unprivileged = true};
    }
    // The library's request: refused or loaded (its C_GetFunctionList fails
    // either way, so the answer is the same), and the proof.
    void expect(ApiInstance& api, const std::string& path, bool loads) {
        SCOPED_TRACE(path);
        use_library(api, path);
        EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
        EXPECT_EQ(fs::exists(proof()), loads);
        if (!loads) {
            EXPECT_FALSE(mapped_files(api.process().pid()).count(path));
        }
    }

    fs::path vgood_, proofs_;
};

// The parent renamed away and the path made again with a folder and library
// of the page's: neither that library nor one in the trusted folder where
// the rename took it is loaded, and one WARN says the folder is trusted for
// nothing.
TEST_F(Pkcs11TrustedFolderIdentity, ARenamedParentLeavesNothingTrustedAtThePath) {
    const fs::path a = folder(vgood_ / "a", 0755, kNobody);
    const fs::path pk = folder(a / "pk", 0755, kNobody);
    const std::string trusted_library = users_library(pk / "libtoken.so");
    ApiInstance api(options(pk));
    ASSERT_NE(api.port(), 0) << api.output();
    ASSERT_TRUE(api.logged("PKCS11 libraries trusted in folder: " + pk.string())) << api.output();
    // The proof has teeth: the user's own library in the folder it trusted loads.
    expect(api, trusted_library, true);
    fs::remove(proof());

    fs::rename(a, vgood_ / "b");
    const fs::path stage = folder(folder(a, 0755, kNobody) / "stage", 0755, kNobody);
    users_library(stage / "libplanted.so");
    fs::rename(stage, pk);
    expect(api, (pk / "libplanted.so").string(), false);
    EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: not owned by root, outside the trusted folders"));
    expect(api, users_library(vgood_ / "b" / "pk" / "libmoved.so"), false);

    const std::string warning = "PKCS11 trusted folder moved or replaced, trusted for nothing: its path no longer "
                                "leads to the folder trusted at start-up: " + pk.string();
    EXPECT_TRUE(api.logged(warning)) << api.output();
    const std::string output = api.output();
    const auto first = output.find(warning);
    EXPECT_EQ(output.find(warning, first + 1), std::string::npos) << "said more than once";
}

// Missing at start-up, the folder is trusted for nothing, whoever makes it later.
TEST_F(Pkcs11TrustedFolderIdentity, AFolderMissingAtStartUpIsTrustedForNothing) {
    const fs::path late = vgood_ / "late";
    ApiInstance api(options(late));
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_TRUE(api.logged("PKCS11 trusted folder missing at start-up, trusted for nothing: " + late.string()))
        << api.output();
    EXPECT_FALSE(api.logged("PKCS11 libraries trusted in folder: " + late.string()));
    folder(late, 0755, kNobody);
    expect(api, users_library(late / "libplanted.so"), false);
    EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: not owned by root, outside the trusted folders"));
}

// A root-made overlay shows, as folders root alone may change, the files of
// the folders it was made of. Made over a folder a page may write (below the
// system's temporary folder, or a folder of the user's), it would hand the
// page's file to the loader: such an overlay holds no library that loads, as
// root's vrk-api nor as the user's through a trusted folder that is the
// overlay; nor does a library whose run path names such an overlay. An
// overlay of folders root alone may change serves as they do, and so does
// one mounted over the lowest of its layers, as a system extension's is over
// /usr (its extension a read-only bind mount), also when it was made in a
// namespace of its own whose layers this one does not show, as systemd-sysext
// makes it. vrk-api runs in a mount namespace of its own (unshare -m) where
// a script makes the overlays before it starts; "made" says which the kernel
// made.
class Pkcs11LibraryOverlay : public UnprivilegedScratch {
protected:
    void SetUp() override {
        UnprivilegedScratch::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no mount namespace of its own may be made here (unshare -m)";
        // Folders a page may write: below the sticky temporary folder, and the user's own.
        page_dir_ = std::make_unique<TempDir>(unprivileged_root());
        page_ = fs::canonical(page_dir_->path());
        fs::permissions(page_, fs::perms(0755));
        folder(t_ / "empty", 0755);
        folder(t_ / "made", 0755);
        folder(t_ / "proofs", 0755, kNobody);
    }
    // A folder of the page's (below the temporary folder), owned by `owner`.
    fs::path page_folder(const std::string& name, uid_t owner = 0) const { return folder(page_ / name, 0755, owner); }
    // A folder of root's alone, below `t_`.
    fs::path root_folder(const std::string& name) const { return folder(t_ / name, 0755); }
    // The overlay at t_/<point>: `lower` over the empty folder (the kernel
    // needs two lower folders where there is no upper one), or with an upper
    // and work folder.
    void overlay(const std::string& point, const fs::path& lower, const fs::path& upper = {},
                 const fs::path& work = {}) {
        folder(t_ / point, 0755);
        std::string options = "lowerdir=" + lower.string();
        if (upper.empty()) {
            options += ":" + (t_ / "empty").string();
        } else {
            options += ",upperdir=" + upper.string() + ",workdir=" + work.string();
        }
        mounts_ += "mount -t overlay overlay -o " + quoted(std::as_const(options)) + " " +
                   quoted((t_ / point).string()) + " && : > " + quoted((t_ / "made" / point).string()) + " || true\n";
    }
    // An overlay made as systemd-sysext merges an extension over /usr: in a
    // namespace of its own, over a copy of `extension` on a workspace only
    // that namespace shows and over t_/<point> itself, then bound onto
    // t_/<point>, so that vrk-api's namespace sees it there with layers it
    // does not show.
    void as_systemd_sysext_merges(const fs::path& extension, const std::string& point) {
        folder(t_ / point, 0755);
        const std::string ws = quoted((t_ / "workspace").string());
        folder(t_ / "workspace", 0755);
        const std::string at = quoted((t_ / point).string());
        const std::string layers =
            "ro,lowerdir=" + (t_ / "workspace" / "extension").string() + ":" + (t_ / point).string();
        const std::string merge = "mount --bind " + ws + " " + ws + " && mount --make-private " + ws +
                                  " && mount -t tmpfs -o mode=0755 tmpfs " + ws + " && mkdir -m 0755 " + ws +
                                  "/extension " + ws + "/overlay && cp -a " + quoted(extension.string() + "/.") + " " +
                                  ws + "/extension && mount -t overlay sysext -o " + quoted(layers) + " " + ws +
                                  "/overlay && mount --bind " + ws + "/overlay " + at;
        mounts_ += "mount --make-rshared / && unshare -m --propagation unchanged /bin/sh -c " + quoted(merge) +
                   " && : > " + quoted((t_ / "made" / point).string()) + " || true\n";
    }
    // vrk-api started in a namespace of its own, once the overlays stand there.
    ApiOptions in_namespace(ApiOptions options) {
        const fs::path inside = t_ / "inside";
        const fs::path wrapper = t_ / "in-namespace";
        const fs::path program = options.unprivileged ? unprivileged_api_program() : api_program();
        write_text(inside, views_ + mounts_ + "exec " + quoted(program.string()) + " \"$@\"\n");
        write_text(wrapper, "#!/bin/sh\nexec unshare -m --propagation private /bin/sh " + quoted(inside.string()) +
                                " \"$@\"\n");
        fs::permissions(wrapper, fs::perms(0755));
        options.program = wrapper;
        return options;
    }
    bool made(const std::string& point) const { return fs::exists(t_ / "made" / point); }
    // A read-only bind mount of `from` at t_/<point>, before the overlays.
    void read_only_view(const fs::path& from, const std::string& point) {
        folder(t_ / point, 0755);
        views_ += "mount --bind " + quoted(from.string()) + " " + quoted((t_ / point).string()) +
                  " && mount -o remount,bind,ro " + quoted((t_ / point).string()) + "\n";
    }
    fs::path proof() const { return t_ / "proofs" / "proof"; }
    static std::string proof_name() { return fs::path(VRK_PROOF_LIBRARY).filename().string(); }
    // A library of root's in t_/lib needing the proof library by name through `run_path`.
    std::string searching(const std::string& name, const fs::path& run_path) const {
        const fs::path out = folder(t_ / "lib", 0755) / name;
        build_shared_object(out, "extern \"C\" unsigned long C_GetFunctionList(void**) { return 5; }\n",
                            {"-Wl,--no-as-needed", "-Wl,--enable-new-dtags", "-Wl,-rpath," + run_path.string(),
                             VRK_PROOF_LIBRARY});
        return out.string();
    }

    std::unique_ptr<TempDir> page_dir_;
    fs::path page_;
    std::string views_, mounts_;
};

// The lines of `output` at WARN that show `text`.
std::size_t warnings_showing(const std::string& output, const std::string& text) {
    std::size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time, level;
        words >> time >> level;
        if (level == "WARN" && line.find(text) != std::string::npos) ++count;
    }
    return count;
}

// The WARNs of `api` that show `text`, once at least `least` have come: its
// output reaches the test a moment after the answer does.
std::size_t warnings_shown(ApiInstance& api, const std::string& text, std::size_t least) {
    wait_until([&] { return warnings_showing(api.output(), text) >= least; });
    return warnings_showing(api.output(), text);
}

constexpr std::string_view kOverlayRefusal =
    "Not loaded as a PKCS11 library: it or a folder above it lies on an overlay or a mirror whose layers are not "
    "root's alone";

TEST_F(Pkcs11LibraryOverlay, APagesLibraryThroughAnOverlayDoesNotLoadAsRoot) {
    // The page's copies (root's, as root's vrk-api would write them), each in a
    // folder below the temporary folder: the overlay's lower or upper layer.
    const fs::path lower_page = page_folder("lower");
    copy_of(kSoftHsmLibrary, lower_page / "libsofthsm2.so");
    overlay("page-lower", lower_page);
    const fs::path upper_page = page_folder("upper");
    copy_of(kSoftHsmLibrary, upper_page / "libsofthsm2.so");
    overlay("page-upper", root_folder("lower-for-page"), upper_page, page_folder("work"));
    // Root's own copies in folders root alone may change, read-only and writable overlays.
    const fs::path lower_roots = root_folder("lower-roots");
    copy_of(kSoftHsmLibrary, lower_roots / "libsofthsm2.so");
    overlay("roots", lower_roots);
    const fs::path lower_rw = root_folder("lower-rw");
    copy_of(kSoftHsmLibrary, lower_rw / "libsofthsm2.so");
    overlay("roots-rw", lower_rw, root_folder("upper-rw"), root_folder("work-rw"));
    // As a system extension stands over /usr: "base" overlaid by a read-only
    // view of the extension's folder and by itself, its lowest layer.
    const fs::path extension = root_folder("extension-files");
    copy_of(kSoftHsmLibrary, extension / "libsofthsm2.so");
    read_only_view(extension, "extension");
    overlay("base", (t_ / "extension").string() + ":" + (t_ / "base").string());
    const fs::path merged = root_folder("merged-extension");
    copy_of(kSoftHsmLibrary, merged / "libsofthsm2.so");
    as_systemd_sysext_merges(merged, "sysext");
    // The proof library of the needed name, in the page's overlay and in root's.
    copy_of(VRK_PROOF_LIBRARY, lower_page / proof_name());
    copy_of(VRK_PROOF_LIBRARY, lower_roots / proof_name());
    const std::string searching_page = searching("libsearching-page.so", t_ / "page-lower");
    const std::string searching_roots = searching("libsearching-roots.so", t_ / "roots");

    auto options = softhsm_options();
    options.env["VRK_PROOF_FILE"] = proof().string();
    ApiInstance api(in_namespace(options));
    ASSERT_NE(api.port(), 0) << api.output();
    for (const char* point : {"page-lower", "page-upper", "roots", "roots-rw", "base", "sysext"})
        if (!made(point)) GTEST_SKIP() << "the kernel made no overlay at " << (t_ / point) << " here";
    const pid_t pid = api.process().pid();
    const struct {
        std::string point;
        bool loads;
    } cases[] = {{"page-lower", false}, {"page-upper", false}, {"roots", true},
                 {"roots-rw", true},    {"base", true},        {"sysext", true}};
    for (const auto& c : cases) {
        const std::string path = (t_ / c.point / "libsofthsm2.so").string();
        SCOPED_TRACE(path);
        use_library(api, path);
        const auto answer = api.get(kHsmReader + "info");
        if (c.loads) {
            EXPECT_EQ(api.data_of(answer)["info"]["label"], "Test Token");
        } else {
            EXPECT_EQ(api.error_of(answer), error(VRKError::PKCS11Exception));
            EXPECT_FALSE(mapped_files(pid).count(path)) << path << " was loaded";
        }
    }
    // One WARN says why, for each library; asked for again, it is not said again.
    const std::string page_library = (t_ / "page-lower" / "libsofthsm2.so").string();
    use_library(api, page_library);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_EQ(warnings_shown(api, std::string(kOverlayRefusal) + ": \"" + page_library + "\"", 1), 1u)
        << api.output();
    EXPECT_EQ(warnings_shown(api, std::string(kOverlayRefusal), 2), 2u) << api.output();

    // A library whose run path names the page's overlay: neither it nor the
    // page's library there runs (C_GetFunctionList of these fails: the same
    // answer loaded or not; the proof tells).
    use_library(api, searching_page);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_FALSE(fs::exists(proof())) << "the page's library ran in vrk-api";
    EXPECT_EQ(warnings_shown(api,
                             "Not loaded as a PKCS11 library: a folder or library the loader would "
                             "take for it lies on an overlay or a mirror whose layers are not root's "
                             "alone: \"" + searching_page + "\"",
                             1),
              1u)
        << api.output();
    // The proof has teeth: through root's overlay it runs.
    use_library(api, searching_roots);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_TRUE(fs::exists(proof()));
}

TEST_F(Pkcs11LibraryOverlay, APagesLibraryThroughATrustedOverlayDoesNotLoadAsTheUser) {
    // The user's folder a page writes into (a file-exchange folder), with the
    // page's library in it: the lower layer of the overlay trusted on the command line.
    const fs::path users = page_folder("users", kNobody);
    copy_of(VRK_PROOF_LIBRARY, users / "libtoken.so");
    set_owner(users / "libtoken.so", kNobody);
    overlay("trusted-page", users);
    // Root's alone: a trusted overlay of root's folders serves as they do.
    const fs::path roots = root_folder("lower-roots");
    copy_of(VRK_PROOF_LIBRARY, roots / "libtoken.so");
    overlay("trusted-roots", roots);
    const fs::path page_trusted = t_ / "trusted-page";
    const fs::path roots_trusted = t_ / "trusted-roots";

    ApiInstance api(in_namespace({.scenario = {{"readers", {{{"id", "HSM"}, {"name", "Token Reader"}}}}},
                                  .args = {"--pkcs11.trusted-folder", page_trusted.string(),
                                           "--pkcs11.trusted-folder", roots_trusted.string()},
                                  .log = kLog,
                                  .env = {{"VRK_PROOF_FILE", proof().string()}},
                                  .unprivileged = true}));
    ASSERT_NE(api.port(), 0) << api.output();
    for (const char* point : {"trusted-page", "trusted-roots"})
        if (!made(point)) GTEST_SKIP() << "the kernel made no overlay at " << (t_ / point) << " here";
    EXPECT_TRUE(api.logged("PKCS11 trusted folder refused, trusted for nothing: it lies on an overlay or a mirror "
                           "whose layers are not root's alone: " + page_trusted.string()))
        << api.output();
    EXPECT_TRUE(api.logged("PKCS11 libraries trusted in folder: " + roots_trusted.string())) << api.output();

    const std::string planted = (page_trusted / "libtoken.so").string();
    use_library(api, planted);
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_FALSE(fs::exists(proof())) << "the page's library ran in vrk-api";
    EXPECT_FALSE(mapped_files(api.process().pid()).count(planted));

    // The proof has teeth: root's library through the trusted overlay of root's folders runs.
    use_library(api, (roots_trusted / "libtoken.so").string());
    EXPECT_EQ(api.error_of(api.get(kHsmReader + "info")), error(VRKError::PKCS11Exception));
    EXPECT_TRUE(fs::exists(proof()));
}

// What a page of an allowed origin would do to run its own code in a
// vrk-api of an ordinary user (uid 65534 here): bind a file-exchange type to
// the user's home (a folder of that user stands in for it), store a library
// there as "libtoken.so" with `download`, make it the PKCS#11 library and
// call a token route. The library is never loaded. The requests come from
// the same user, as the page's browser would.
TEST(Pkcs11LibraryRule, APageCannotPlantALibraryThroughFileExchange) {
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    // The page's bytes, readable by the page's user.
    const TempDir page_dir(unprivileged_root());
    const std::string page_file = copy_of(VRK_PROOF_LIBRARY, page_dir / "page-library.so");
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";

    const TempDir home_dir(unprivileged_root());
    const fs::path home = fs::canonical(home_dir.path());
    fs::permissions(home, fs::perms(0755));
    set_owner(home, kNobody);
    const fs::path proof = home / "proof";
    const fs::path planted = home / "libtoken.so";
    // Where file exchange keeps a file while it arrives: the user's own.
    const TempDir data_home(unprivileged_root());
    set_owner(data_home.path(), kNobody);

    ApiOptions options{.scenario = {{"readers", {{{"id", "HSM"}, {"name", "Token Reader"}}}}},
                       .args = {"--cors", base64::encode(kOrigin)},
                       .log = kLog,
                       .env = {{"VRK_PROOF_FILE", proof.string()}, {"XDG_DATA_HOME", data_home.path().string()}},
                       .unprivileged = true};
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();

    // A request of the page, sent by curl as uid 65534: the status and the body.
    const auto request = [&](const std::string& method, const std::string& path, const std::vector<std::string>& args) {
        std::string command = as_nobody + "curl -sS -k -X " + method + " -w '\\n%{http_code}' -H " +
                              quoted("X-CSRF-Token: " + client_marker()) + " -H " + quoted("Origin: " + kOrigin);
        for (const auto& arg : args) command += " " + quoted(arg);
        command += " " + quoted(api.url(path));
        std::string printed;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, n);
            ::pclose(pipe);
        }
        const auto at = printed.rfind('\n');
        if (at == std::string::npos) return HttpAnswer{0, {}, printed};
        return HttpAnswer{std::atol(printed.c_str() + at + 1), {}, printed.substr(0, at)};
    };
    const auto post_json = [&](const std::string& path, const json& body) {
        return request("POST", path, {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    };

    const std::string filex = "/v3/modules/fileexchange/apps/file/";
    const auto bound = post_json(filex + "create-type", {{"entity", "e"}, {"type", "home"}, {"initPath", {home}}});
    ASSERT_EQ(bound.status, 200) << bound.body;
    const auto stored = request("POST", filex + "download",
                                {"-F", "entity=e", "-F", "type=home", "-F", "file=@" + page_file, "-F",
                                 "fileName=libtoken.so"});
    ASSERT_EQ(stored.status, 200) << stored.body;
    ASSERT_TRUE(fs::exists(planted));
    struct stat planted_status {};
    ASSERT_EQ(::stat(planted.c_str(), &planted_status), 0);
    EXPECT_EQ(planted_status.st_uid, kNobody);  // the user's own file, as today's check accepted

    const auto configured = post_json(kConfig, {{"linux", planted.string()}});
    ASSERT_EQ(configured.status, 200) << configured.body;
    const auto token = request("GET", kHsmReader + "info", {});
    EXPECT_EQ(ApiInstance::error_of(token), error(VRKError::PKCS11Exception));
    EXPECT_FALSE(mapped_files(api.process().pid()).count(planted.string()));
    EXPECT_FALSE(fs::exists(proof));
    EXPECT_TRUE(api.logged("Not loaded as a PKCS11 library: not owned by root, outside the trusted folders"));
    EXPECT_EQ(api.output().find("Running as root"), std::string::npos);
}

}  // namespace
}  // namespace vrk::test
