// The route of DS calls through the proxy the environment names: the test
// request, stored and typed credentials and what each outcome leaves behind,
// against the DS, proxy and zenity stand-ins.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/utils/settings.hpp"
#include "ds/ds_client.hpp"
#include "ds/proxy_store.hpp"
#include "ds/proxy_standin.hpp"
#include "ds/ds_standin.hpp"
#include "security/device_keys.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace vrk::ds {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Wraps the result in an optional, which has an empty state even when T has no default
// constructor. A completion handler can then be given a value when the task threw.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    // The dereference needs no check of its own: as_optional either returns a filled optional or
    // throws.
    return std::move(*test::run_awaitable(as_optional(std::move(task))));
}

// Keeps the order of the CONNECTs, so comparing with an expected vector checks their number and
// their sequence at once.
std::vector<std::string> credentials_of(const std::vector<nlohmann::json>& connects) {
    std::vector<std::string> out;
    for (const auto& c : connects) out.push_back(c["credentials"]);
    return out;
}

class ProxyRouteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("VRK_DS_TIMEOUT", "2", 1); }
    void SetUp() override {
        settings_.api_url = ds_.api_url();
        settings_.user_folder = user_.path();
    }
    fs::path store() const { return user_.path() / "proxy.json"; }
    DsResult<ProxyRoute> route() { return run(get_proxy_client(settings_.api_url, settings_)); }
    void store_credentials(const std::string& user, const std::string& password) const {
        // A true result is an error, hence ASSERT_FALSE. A failed assertion leaves just this
        // helper; the calling test goes on.
        ASSERT_FALSE(save_proxy_credentials(user_.path(), DsProxyUser{user, password, "localhost:56000"}));
    }
    // Counts what reached the DS itself. A CONNECT the proxy refuses shows up in the proxy's
    // journal but not here.
    std::size_t status_requests() const {
        std::size_t n = 0;
        for (const auto& r : ds_.requests()) n += r["path"] == "/v3_5/system/status" ? 1 : 0;
        return n;
    }

    test::DsStandIn ds_;
    test::ProxyStandIn proxy_;
    test::ZenityStandIn zenity_;
    test::TempDir user_;
    ScopedEnv ca_{"SSL_CERT_FILE", ds_.ca().string()};
    ScopedEnv https_{"https_proxy", "http://" + proxy_.address()};
    // This and the variables below are unset so that a proxy or an exemption in the developer's
    // own environment cannot change the route.
    ScopedEnv https_upper_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv all_{"all_proxy", std::nullopt};
    ScopedEnv all_upper_{"ALL_PROXY", std::nullopt};
    ScopedEnv no_proxy_{"no_proxy", std::nullopt};
    ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
    commons::DsSettings settings_;
};

TEST_F(ProxyRouteTest, Decisions) {
    enum class Proxy { open, basic, closing };
    enum class Stored { none, right, wrong };
    // Each row is one route() call from a fresh state. "asked, right answer" sends a CONNECT
    // without credentials, is refused, shows two boxes, sends a second CONNECT that matches and
    // leaves a store. With both boxes cancelled there is no second CONNECT, yet both boxes were
    // shown: cancelling the first does not skip the second.
    const struct {
        const char* name;
        Proxy proxy;
        Stored stored;
        std::vector<std::string> answers;
        bool routed;
        std::vector<std::string> connects;  // the credentials each CONNECT carried
        std::size_t boxes;
        bool file_after;
    } cases[] = {
        {"open proxy", Proxy::open, Stored::none, {}, true, {"none"}, 0, false},
        {"open proxy leaves stored credentials unread", Proxy::open, Stored::wrong, {}, true, {"none"}, 0, true},
        {"asked, right answer", Proxy::basic, Stored::none, {"u", "pw"}, true, {"none", "match"}, 2, true},
        {"asked, wrong answer", Proxy::basic, Stored::none, {"u", "nope"}, false, {"none", "mismatch"}, 2, false},
        {"both boxes cancelled", Proxy::basic, Stored::none, {"<cancel>", "<cancel>"}, false, {"none"}, 2, false},
        {"stored, accepted", Proxy::basic, Stored::right, {}, true, {"none", "match"}, 0, true},
        {"stored, refused", Proxy::basic, Stored::wrong, {}, false, {"none", "mismatch"}, 0, false},
        {"proxy closing, stored", Proxy::closing, Stored::right, {}, false, {"none"}, 0, true},
        {"proxy closing, nothing stored", Proxy::closing, Stored::none, {"u", "pw"}, false, {"none"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that is not there is no error, so this also works for the first row and
        // after rows that leave no store.
        fs::remove(store());
        proxy_.forget();
        zenity_.forget();
        switch (c.proxy) {
            case Proxy::open: proxy_.open(); break;
            case Proxy::basic: proxy_.basic("u", "pw"); break;
            case Proxy::closing: proxy_.closing(); break;
        }
        if (c.stored == Stored::right) store_credentials("u", "pw");
        // The same user with another password, so the proxy reports "mismatch".
        if (c.stored == Stored::wrong) store_credentials("u", "old");
        zenity_.answers(c.answers);

        const auto got = route();
        // Fatal, so a wrong outcome ends the whole table; the EXPECT checks below let the later
        // rows run.
        ASSERT_EQ(got.has_value(), c.routed);
        if (got) {
            EXPECT_EQ(got->proxy, "http://" + proxy_.address());
            // Credentials belong to the route just when the last CONNECT carried matching ones. An
            // open proxy ends on "none", so the route has none even with a stored record. back()
            // needs a non-empty list, so a new row must name at least one CONNECT.
            EXPECT_EQ(got->credentials.has_value(), c.connects.back() == "match");
        } else {
            EXPECT_EQ(got.error().error, VRKError::DsCommunicationError);
        }
        EXPECT_EQ(credentials_of(proxy_.connects()), c.connects);
        // The tunnel must lead to the DS's own host and port, for the test request as for the
        // retry.
        for (const auto& connect : proxy_.connects()) EXPECT_EQ(connect["target"], "127.0.0.1:" + std::to_string(ds_.port()));
        EXPECT_EQ(zenity_.boxes().size(), c.boxes);
        // A stored record the proxy refuses is removed, while one that was never tried because the
        // proxy closed the connection is kept.
        EXPECT_EQ(fs::exists(store()), c.file_after);
    }
}

TEST_F(ProxyRouteTest, AskedOnceThenStoredCredentialsCarryEveryCall) {
    proxy_.basic("u", "pw");
    zenity_.answers({"u", "pw"});
    test::LogCapture logs;
    auto client = resolve_client(settings_);
    auto first = run(client->check_status(settings_.api_url));
    ASSERT_TRUE(first);
    const auto boxes = zenity_.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], nlohmann::json({"--entry", "--title=Proxy", "--text=Proxy username", "--entry-text="}));
    EXPECT_EQ(boxes[1],
              nlohmann::json({"--entry", "--title=Proxy", "--text=Proxy password", "--entry-text=", "--hide-text"}));
    // Three CONNECTs for one call: the test request without credentials, the test request again
    // with the typed ones, and the call itself over its own tunnel.
    EXPECT_EQ(credentials_of(proxy_.connects()), (std::vector<std::string>{"none", "match", "match"}));

    std::error_code error;
    const auto stored = get_proxy_credentials(user_.path(), error);
    ASSERT_TRUE(stored);
    // The third member was not typed by the user; it is stored along with the two answers.
    EXPECT_EQ(*stored, (DsProxyUser{"u", "pw", "localhost:56000"}));

    proxy_.forget();
    zenity_.forget();
    auto second = run(client->check_status(settings_.api_url));
    ASSERT_TRUE(second);
    EXPECT_TRUE(zenity_.boxes().empty());
    // The route is tested again for the second call, starting without credentials; the stored ones
    // now take the place of the boxes.
    EXPECT_EQ(credentials_of(proxy_.connects()), (std::vector<std::string>{"none", "match", "match"}));
    // The test request and the call itself, twice.
    EXPECT_EQ(status_requests(), 4u);

    const std::string log = logs.text();
    EXPECT_NE(log.find("Proxy URL: http://" + proxy_.address()), std::string::npos);
    // The password is looked for in quotes and after a space, since the bare two letters could
    // also occur inside unrelated text.
    EXPECT_EQ(log.find("\"pw\""), std::string::npos);
    EXPECT_EQ(log.find(" pw"), std::string::npos);
}

// A store that exists but cannot be opened (here a socket, which no account
// opens) is no reason to ask the user: the call fails and the store stays.
TEST_F(ProxyRouteTest, AStoreThatCannotBeOpenedFailsTheCallWithoutAsking) {
    proxy_.basic("u", "pw");
    // The right answers are ready, so if the boxes were shown the call would get through and the
    // test would fail.
    zenity_.answers({"u", "pw"});
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = store().string();
    // Strictly less, to leave room for the terminating zero that the zero-initialised address
    // already holds.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    // bind creates the socket's entry at the store's path. Closing the descriptor does not remove
    // it, so the later existence check tells whether the code under test did.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    test::LogCapture logs;
    const auto got = route();
    ::close(sock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error, VRKError::DsCommunicationError);
    EXPECT_TRUE(zenity_.boxes().empty());
    // The store is consulted after the proxy has refused the bare CONNECT, and no retry follows
    // when it cannot be read.
    EXPECT_EQ(credentials_of(proxy_.connects()), (std::vector<std::string>{"none"}));
    EXPECT_TRUE(fs::exists(fs::symlink_status(store())));
    const std::string log = logs.text();
    EXPECT_NE(log.find("Could not fetch credentials"), std::string::npos) << log;
}

TEST_F(ProxyRouteTest, WhenTheProxyApplies) {
    proxy_.open();
    // With a proxy in force, one check_status makes two tunnels and two status requests: the test
    // request and the call. Without one, or with the host exempted, the test request falls away,
    // leaving 0 CONNECTs and 1 request.
    const struct {
        const char* name;
        std::optional<std::string> https_proxy;
        std::optional<std::string> no_proxy;
        std::size_t connects;
        std::size_t status_requests;
    } cases[] = {
        {"no proxy variable: one request, no test", std::nullopt, std::nullopt, 0, 1},
        {"NO_PROXY names the DS host", "http://" + proxy_.address(), "127.0.0.1", 0, 1},
        {"address without a scheme", proxy_.address(), std::nullopt, 2, 2},
        {"open proxy: test request, then the call", "http://" + proxy_.address(), std::nullopt, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv https("https_proxy", c.https_proxy);
        // Sets the upper-case name while the fixture keeps the lower-case one unset, so this
        // spelling alone must be enough to exempt the host.
        ScopedEnv no_proxy("NO_PROXY", c.no_proxy);
        proxy_.forget();
        // status_requests() counts the DS's whole journal, so requests of the previous row must go
        // first.
        ds_.forget_requests();
        auto client = resolve_client(settings_);
        ASSERT_TRUE(run(client->check_status(settings_.api_url)));
        EXPECT_EQ(proxy_.connects().size(), c.connects);
        EXPECT_EQ(status_requests(), c.status_requests);
        EXPECT_TRUE(zenity_.boxes().empty());
        EXPECT_FALSE(fs::exists(store()));
    }
}

TEST_F(ProxyRouteTest, CurlTransportKeepsLibcurlsOwnProxyHandling) {
    settings_.use_curl = true;
    proxy_.basic("u", "pw");
    // These credentials would be accepted, so the "none" and the failed call below show that this
    // transport does not use the store.
    store_credentials("u", "pw");
    auto client = resolve_client(settings_);
    EXPECT_FALSE(run(client->check_status(settings_.api_url)));
    // libcurl took the proxy from the environment, without credentials, and
    // nobody tested or asked anything.
    EXPECT_EQ(credentials_of(proxy_.connects()), (std::vector<std::string>{"none"}));
    EXPECT_TRUE(zenity_.boxes().empty());

    proxy_.open();
    proxy_.forget();
    ASSERT_TRUE(run(client->check_status(settings_.api_url)));
    EXPECT_EQ(proxy_.connects().size(), 1u);
    // One request over the whole test: the first call was refused at the proxy and never reached
    // the DS, and the second sent no separate test request.
    EXPECT_EQ(status_requests(), 1u);
}

TEST_F(ProxyRouteTest, CallsAtOnceAskOnce) {
    proxy_.basic("u", "pw");
    // The second pair is wrong on purpose: a call that asked again would be refused by the proxy,
    // as well as adding to the box count.
    zenity_.answers({"u", "pw", "x", "y"});
    boost::asio::io_context io;
    std::vector<bool> routed;
    for (int i = 0; i < 3; ++i) {
        auto task = as_optional(get_proxy_client(settings_.api_url, settings_));
        // The handler captures routed by reference, which holds because io.run() returns after all
        // three tasks have finished.
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::optional<DsResult<ProxyRoute>> r) {
            // True needs all three: no exception, a filled optional, and a DsResult that holds a
            // route and not an error.
            routed.push_back(!e && r && r->has_value());
        });
    }
    io.run();
    EXPECT_EQ(routed, (std::vector<bool>{true, true, true}));
    // One user name box and one password box for three calls: the other two got their route
    // without asking.
    EXPECT_EQ(zenity_.boxes().size(), 2u);
}

}  // namespace
}  // namespace vrk::ds
