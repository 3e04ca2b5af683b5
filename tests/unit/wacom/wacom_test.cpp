// The signature-pad module: the sign body and its request message byte for
// byte, and the replies (devices, system information, signature) as the page
// gets them.
#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "modules/mod_wacom/wacom.hpp"
#include "support/proto_text.hpp"

namespace {

using namespace vrk::modules::mod_wacom;

using vrk::test::from_json;
using vrk::test::hex;

// In the first row, 0a 03 is field 1 with three bytes, and these are a nested message whose own
// field 1 is the one byte 41, the letter A. An empty name leaves that nested message empty, giving
// 0a 00. A null signer or hash drops its field, but an empty one is sent as 1a 00 or 22 00.
TEST(WacomSignBody, TheRequestMessageOfEveryReadableBody) {
    const struct {
        // A body is an object or an array of exactly four values. Unknown object keys are skipped,
        // but a repeated name is refused, as is a name that is missing or null.
        const char* body;
        const char* bytes;  // nullptr: the body is refused
    } cases[] = {
        {R"({"name":"A","reason":"B"})", "0a030a014112030a0142"},
        {R"({"name":"A","reason":"B","signer":null,"hash":null})", "0a030a014112030a0142"},
        {R"({"name":"","reason":"B","signer":null})", "0a0012030a0142"},
        {R"({"name":"","reason":"","signer":"","hash":""})", "0a0012001a002200"},
        {R"(["A","B",null,"H"])", "0a030a014112030a014222030a0148"},
        {R"(["A","B","S",null])", "0a030a014112030a01421a030a0153"},
        // Nothing is trimmed, checked or decoded.
        {R"({"hash":"not hex!","reason":" B ","name":"A","x":[1]})", "0a030a014112050a03204220220a0a086e6f742068657821"},
        {R"(["A","B"])", nullptr},
        {R"(["A","B",null,"H",null])", nullptr},
        {R"({"name":"A","reason":"B","name":"C"})", nullptr},
        {R"({"name":"A"})", nullptr},
        {R"({"name":null,"reason":"B"})", nullptr},
        {R"({"name":"A","reason":"B","signer":1})", nullptr},
        {R"({"name":"A","reason":"B","hash":{}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = vrk::json::read_record<WacomSignDataRequest>(c.body);
        // Stops the test on a mismatch, so the value read below is there whenever bytes are
        // expected.
        ASSERT_EQ(read.has_value(), c.bytes != nullptr);
        if (c.bytes) {
            EXPECT_EQ(hex(to_sign_request(*read)), c.bytes);
        }
    }
}

// Sizes go from signed 32 bits to unsigned 64 bits with the sign extended: -1 becomes 2^64 - 1,
// and -2147483648 becomes 2^64 - 2^31, or 18446744071562067968. Trimming removes Unicode spaces at
// both ends but keeps the zero-width U+200B and any spaces inside. A device with no fields stays
// in the list as an empty object, so positions match the reply.
TEST(WacomReplies, DevicesInOrderTextsTrimmedSizesWidenedAbsentKeysLeftOut) {
    const struct {
        const char* reply;
        const char* data;
    } cases[] = {
        {R"({"devices":[{"device_id":" STU-540\n","model":"M","width":-1,"height":480},{}]})",
         R"([{"name":"STU-540","model":"M","width":18446744073709551615,"height":480},{}])"},
        {R"({"devices":[{"type":"\t\u00a0\u3000","certificate":"\u2028 C  D \u0085","model":"\u200bM"}]})",
         R"([{"type":"","model":")" "\xe2\x80\x8b" R"(M","certificate":"C  D"}])"},
        {R"({"devices":[{"certificate":"c","width":0,"height":-2147483648,"type":"T","device_id":"D","model":"M"}]})",
         R"([{"name":"D","type":"T","model":"M","width":0,"height":18446744071562067968,"certificate":"c"}])"},
        {R"({})", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(vrk::json::to_string(to_devices(from_json<::wacom::GoDevices>(c.reply))), c.data);
    }
}

// The two lists differ: device texts keep their spaces and empty entries, while a package's
// component and version are trimmed. Both lists are written even when the reply has neither.
TEST(WacomReplies, SystemInformationDeviceTextsAsSentPackagesTrimmed) {
    const struct {
        const char* reply;
        const char* data;
    } cases[] = {
        {R"({"device_list":[" d1 ",""],"package_list":[{"component":" c ","version":"1.0\t"},{"version":"2"},{}]})",
         R"({"deviceList":[" d1 ",""],"packageList":[{"component":"c","version":"1.0"},{"version":"2"},{}]})"},
        {R"({})", R"({"deviceList":[],"packageList":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(vrk::json::to_string(to_system_info(from_json<::wacom::GoDeviceInfo>(c.reply))), c.data);
    }
    // A device text sent without its value is the empty text.
    ::wacom::GoDeviceInfo info;
    // Adds an element and sets nothing in it, which must still count as one device.
    info.add_device_list();
    EXPECT_EQ(vrk::json::to_string(to_system_info(info)), R"({"deviceList":[""],"packageList":[]})");
}

// A protobuf map has no fixed order, so the keys need sorting for a stable text. By bytes, A (41)
// comes before Z (5a), then a (61), then é (c3 a9). The image is trimmed but metadata values are
// not. An image that was not sent loses its key, whereas missing metadata is still written as {}.
TEST(WacomReplies, SignatureImageTrimmedMetadataInKeyByteOrder) {
    const struct {
        const char* reply;
        const char* data;
    } cases[] = {
        {R"({"image":"\n img  ","metadata":{"b":"2","a":"1"}})", R"({"image":"img","metadata":{"a":"1","b":"2"}})"},
        {R"({"image":"  "})", R"({"image":"","metadata":{}})"},
        {R"({})", R"({"metadata":{}})"},
        {R"({"metadata":{"é":"x","Z":"","a":" q\"\n ","A":"1"}})",
         R"({"metadata":{"A":"1","Z":"","a":" q\"\n ","é":"x"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(vrk::json::to_string(to_sign_result(from_json<::wacom::GoSign>(c.reply))), c.data);
    }
}

}  // namespace
