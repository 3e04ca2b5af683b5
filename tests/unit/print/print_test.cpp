// The raw-printing module: the print body and its checks, the request message
// byte for byte, and the replies as the page gets them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "modules/mod_print/print.hpp"
#include "support/proto_text.hpp"

namespace {

using namespace vrk::modules::mod_print;
using vrk::VRKError;

using vrk::test::from_json;
using vrk::test::hex;

// The object form ignores unknown keys such as "x" and takes the keys in any order, but refuses a
// missing or repeated key and a value that is not a string. The array form is positional, name,
// job, data, and must have exactly three entries. Text after the closing brace refuses the whole
// body. Empty strings are still read here; check_print_request turns them down later.
TEST(PrintBody, ThreeRequiredTextsAsAnObjectOrAnArrayOfThree) {
    const struct {
        const char* body;
        std::optional<PrintRequest> read;  // absent: refused
    } cases[] = {
        {R"({"name":" ","job":"j","data":"SGVsbG8=","x":1})", PrintRequest{" ", "j", "SGVsbG8="}},
        {R"({"data":"","job":"","name":""})", PrintRequest{"", "", ""}},
        {R"(["P1","job","AA=="])", PrintRequest{"P1", "job", "AA=="}},
        {R"(["P1","job"])", std::nullopt},
        {R"(["P1","job","AA==","x"])", std::nullopt},
        {R"({"name":"P1","data":"AA=="})", std::nullopt},
        {R"({"name":"P1","job":"j","data":"AA==","name":"P2"})", std::nullopt},
        {R"({"name":null,"job":"j","data":"AA=="})", std::nullopt},
        {R"({"name":"P1","job":1,"data":"AA=="})", std::nullopt},
        {R"({"name":"P1","job":"j","data":["AA=="]})", std::nullopt},
        {R"({"name":"P1","job":"j","data":"AA=="} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = vrk::json::read_record<PrintRequest>(c.body);
        // This has to be an assertion that ends the test, because the comparisons below
        // dereference the result.
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (!c.read) continue;
        EXPECT_EQ(read->name, c.read->name);
        EXPECT_EQ(read->job, c.read->job);
        EXPECT_EQ(read->data, c.read->data);
    }
}

// Canonical means one spelling for each byte sequence: the standard alphabet with "+" and "/",
// full padding, no blanks or line breaks, and zero spare bits. With one "=" the last character
// before it has two spare low bits: "8" is 60, binary 111100, and passes, while "9" is 61, binary
// 111101, and fails.
TEST(PrintBody, EmptyTextsAndDataThatIsNotCanonicalBase64AreInvalidInput) {
    const struct {
        PrintRequest request;
        bool accepted;
    } cases[] = {
        {{"P", "j", "SGVsbG8="}, true},
        {{" ", " ", "SGVsbG8="}, true},  // blanks are not empty
        {{"P", "j", "SGVsbA=="}, true},
        {{"P", "j", "SGVs"}, true},
        {{"P", "j", "+/+/"}, true},
        {{"", "j", "SGVsbG8="}, false},
        {{"P", "", "SGVsbG8="}, false},
        {{"P", "j", ""}, false},
        {{"P", "j", "SGVsbG8"}, false},     // padding missing
        {{"P", "j", "SGVsbG9="}, false},    // bits without data set
        {{"P", "j", "SGVsbA="}, false},
        {{"P", "j", "SGVsbA==="}, false},
        {{"P", "j", "SGVs bG8="}, false},
        {{"P", "j", "SGVsbG8=\n"}, false},
        {{"P", "j", "SGVs-G8="}, false},
        {{"P", "j", "SGVs_G8="}, false},
        {{"P", "j", "===="}, false},
        {{"P", "j", "SG=sbG8="}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.request.name + "' job '" + c.request.job + "' data '" + c.request.data + "'");
        const auto checked = check_print_request(c.request);
        EXPECT_EQ(checked.has_value(), c.accepted);
        // The error is read only if there is one. A request accepted by mistake has already failed
        // the expectation above, and asking it for an error would not be valid.
        if (!c.accepted && !checked) {
            EXPECT_EQ(checked.error(), VRKError::InvalidInput);
        }
    }
}

TEST(PrintMessages, TheRequestCarriesTheThreeTextsAsTheyCame) {
    // Each text travels as a wrapper message inside its field. For the name, 0a is field 1, 03 the
    // length of the wrapper, and 0a 01 20 the wrapper's own field 1 with one byte, the blank. The
    // data has key 1a for field 3, wrapper length 0a (ten), then 0a 08 and its eight characters.
    EXPECT_EQ(hex(to_print_request({" ", "j", "SGVsbG8="})), "0a030a012012030a016a1a0a0a08534756736247383d");
    // The base64 text goes out as text, never decoded.
    EXPECT_EQ(hex(to_print_request({"P", "J", "AA=="})), "0a030a015012030a014a1a060a0441413d3d");
}

// The error part of the reply is not looked at, a reply without data gives an empty list, and
// names are neither sorted nor freed of duplicates.
TEST(PrintReplies, PrinterNamesInOrderUntrimmedWhateverTheErrorSays) {
    const struct {
        const char* reply;
        std::string data;
    } cases[] = {
        {R"({"error":{"error_code":124},"data":["P1"," P2 "]})", R"({"data":["P1"," P2 "]})"},
        {R"({})", R"({"data":[]})"},
        {R"({"data":["B","A","B"]})", R"({"data":["B","A","B"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const PrinterListResponse answer{to_printer_names(from_json<::rawprint::GoList>(c.reply))};
        EXPECT_EQ(vrk::json::to_string(answer), c.data);
    }
    // An entry sent without its value is the empty name.
    ::rawprint::GoList list;
    // The entry is added but its value is never set. It must keep its place as an empty string, so
    // the positions of later names do not shift.
    list.add_data();
    list.add_data()->set_value("P");
    EXPECT_EQ(to_printer_names(list), (std::vector<std::string>{"", "P"}));
}

// Only the presence of the data field decides. A false that was sent is a proper result, even
// though it is the default value, and an error beside it changes nothing. Without data the outcome
// is an error, even if the reply reports success.
TEST(PrintReplies, ThePrintResultOrSandboxConnectionErrorWithoutOne) {
    const struct {
        const char* reply;
        std::optional<std::string> data;  // absent: SandboxConnectionError
    } cases[] = {
        {R"({"data":false})", R"({"data":false})"},
        {R"({"data":true,"error":{"success":false,"error_code":124}})", R"({"data":true})"},
        {R"({})", std::nullopt},
        {R"({"error":{"success":true}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto result = to_print_result(from_json<::rawprint::GoPrint>(c.reply));
        // This stops the test on a mismatch, so below exactly one of value and error is there to
        // be read.
        ASSERT_EQ(result.has_value(), c.data.has_value());
        if (c.data) {
            EXPECT_EQ(vrk::json::to_string(PrintResponse{*result}), *c.data);
        } else {
            EXPECT_EQ(result.error(), VRKError::SandboxConnectionError);
        }
    }
}

}  // namespace
