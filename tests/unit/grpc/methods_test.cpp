// The method constants against the protocol definitions, both ways: every
// constant names an existing method with its exact path, request and reply
// types, and every method of every .proto file has its constant.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "modules/mod_grpc/methods.hpp"

namespace vrk::modules::mod_grpc {
namespace {

namespace gp = google::protobuf;
namespace fs = std::filesystem;

struct Constant {
    std::string package, service, name, path, request, reply;
};

template <class Tuple>
void collect(const Tuple& all, std::vector<Constant>& out) {
    std::apply(
        [&out](const auto&... method) {
            (out.push_back(Constant{
                 std::string(method.package), std::string(method.service), std::string(method.name),
                 std::string(method.path),
                 std::decay_t<decltype(method)>::Request::descriptor()->full_name(),
                 std::decay_t<decltype(method)>::Reply::descriptor()->full_name()}),
             ...);
        },
        all);
}

std::vector<Constant> constants() {
    std::vector<Constant> out;
    collect(methods::airbus::all, out);
    collect(methods::beid::all, out);
    collect(methods::beidv18::all, out);
    collect(methods::crelan::all, out);
    collect(methods::emv::all, out);
    collect(methods::info::all, out);
    collect(methods::jcop::all, out);
    collect(methods::luxeid::all, out);
    collect(methods::luxtrust::all, out);
    collect(methods::rawprint::all, out);
    collect(methods::reader::all, out);
    collect(methods::remoteloading::all, out);
    collect(methods::userinterface::all, out);
    collect(methods::wacom::all, out);
    return out;
}

// The .proto files of the source tree, by file name ("beid.proto").
std::vector<std::string> proto_files() {
    // Named by the build: __FILE__ may be relative to another folder (compiler caches rewrite it).
    const fs::path dir = VRK_PROTO_DIR;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".proto") names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(CardMethodsTest, EveryConstantIsAMethodOfTheProtocolWithItsTypes) {
    const gp::DescriptorPool& pool = *gp::DescriptorPool::generated_pool();
    std::set<std::string> paths;
    for (const Constant& c : constants()) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(paths.insert(c.path).second) << "one constant per method";
        const gp::ServiceDescriptor* service = pool.FindServiceByName(c.package + "." + c.service);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->file()->package(), c.package);
        const gp::MethodDescriptor* method = service->FindMethodByName(c.name);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(c.path, "/" + service->full_name() + "/" + method->name());
        EXPECT_EQ(c.request, method->input_type()->full_name());
        EXPECT_EQ(c.reply, method->output_type()->full_name());
    }
}

TEST(CardMethodsTest, EveryMethodOfEveryProtoFileHasItsConstant) {
    std::map<std::string, Constant> by_path;
    for (const Constant& c : constants()) by_path.emplace(c.path, c);

    const std::vector<std::string> files = proto_files();
    ASSERT_FALSE(files.empty());
    const gp::DescriptorPool& pool = *gp::DescriptorPool::generated_pool();
    std::size_t methods_seen = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const gp::FileDescriptor* file = pool.FindFileByName(name);
        ASSERT_NE(file, nullptr) << "compiled into the protocol library";
        EXPECT_GT(file->service_count(), 0);
        for (int s = 0; s < file->service_count(); ++s) {
            const gp::ServiceDescriptor* service = file->service(s);
            for (int m = 0; m < service->method_count(); ++m) {
                const gp::MethodDescriptor* method = service->method(m);
                const std::string path = "/" + service->full_name() + "/" + method->name();
                ++methods_seen;
                const auto found = by_path.find(path);
                ASSERT_NE(found, by_path.end()) << path << " has no constant";
                EXPECT_EQ(found->second.request, method->input_type()->full_name()) << path;
                EXPECT_EQ(found->second.reply, method->output_type()->full_name()) << path;
            }
        }
    }
    EXPECT_EQ(methods_seen, by_path.size()) << "a constant for a method of no .proto file";
}

// The constants are usable where a constant expression is needed.
static_assert(methods::beid::readRnData.path == "/beid.G_Beid_Service/readRnData");
static_assert(methods::reader::getReaders.name == "getReaders");

}  // namespace
}  // namespace vrk::modules::mod_grpc
