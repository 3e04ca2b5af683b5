// The generated method constants against the protocol definitions, both ways:
// every service struct is a service of the protocol, every constant names one
// of its methods with its exact path, request and reply types, and every method
// of every .proto file has its constant. The protocol is read through the
// descriptors compiled from the same files, not from a list kept here.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "modules/mod_grpc/methods.hpp"
#include "support/built_paths.hpp"

namespace vrk::modules::mod_grpc {
namespace {

namespace gp = google::protobuf;
namespace fs = std::filesystem;

struct Constant {
    std::string service_full_name;  // the struct's kFullName
    std::string package, service, name, path, request, reply;
};

template <class Service>
void collect(std::vector<Constant>& out) {
    std::apply(
        [&out](const auto&... method) {
            (out.push_back(Constant{
                 std::string(Service::kFullName), std::string(method.package), std::string(method.service),
                 std::string(method.name), std::string(method.path),
                 std::decay_t<decltype(method)>::Request::descriptor()->full_name(),
                 std::decay_t<decltype(method)>::Reply::descriptor()->full_name()}),
             ...);
        },
        Service::kAll);
}

// Every constant of every generated service struct.
std::vector<Constant> constants() {
    std::vector<Constant> out;
    [&out]<class... Service>(std::type_identity<std::tuple<Service...>>) {
        (collect<Service>(out), ...);
    }(std::type_identity<methods::Services>{});
    return out;
}

// The full names of the generated service structs ("beid.G_Beid_Service").
std::vector<std::string> service_structs() {
    return []<class... Service>(std::type_identity<std::tuple<Service...>>) {
        return std::vector<std::string>{std::string(Service::kFullName)...};
    }(std::type_identity<methods::Services>{});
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
        EXPECT_EQ(c.service_full_name, c.package + "." + c.service) << "a constant of its own service's struct";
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
    const std::vector<std::string> structs = service_structs();
    std::set<std::string> structs_seen;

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
            EXPECT_TRUE(structs_seen.insert(service->full_name()).second);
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
    // One struct per service, none for a service of no .proto file.
    EXPECT_EQ(std::set<std::string>(structs.begin(), structs.end()), structs_seen);
    EXPECT_EQ(structs.size(), structs_seen.size()) << "a service with two structs";
}

// The constants are usable where a constant expression is needed, and spell the
// wire path as the service expects it.
static_assert(methods::beid::G_Beid_Service::readRnData.path == "/beid.G_Beid_Service/readRnData");
static_assert(methods::reader::G_Reader_Service::getReaders.name == "getReaders");
static_assert(methods::jcop::G_Jcop_Service::kFullName == "jcop.G_Jcop_Service");

}  // namespace
}  // namespace vrk::modules::mod_grpc
