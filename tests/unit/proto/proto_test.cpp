// Checks of the card-access protocol definitions: the services and methods of the
// descriptor pool, the wrapper convention of the message fields, and the exact
// bytes of the request layouts that are easy to get wrong.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "airbus.pb.h"
#include "beid.pb.h"
#include "beidv18.pb.h"
#include "crelan.pb.h"
#include "emv.pb.h"
#include "info.pb.h"
#include "jcop.pb.h"
#include "luxeid.pb.h"
#include "luxtrust.pb.h"
#include "rawprint.pb.h"
#include "reader.pb.h"
#include "remoteloading.pb.h"
#include "userinterface.pb.h"
#include "wacom.pb.h"

namespace {

namespace gp = google::protobuf;

// The GoError descriptor of every package. Taking them also makes sure every
// generated file is linked in and registered in the generated pool.
std::vector<const gp::Descriptor*> go_error_descriptors() {
  // There is one entry for each package. The tests below also use this list to reach each
  // package's file descriptor, so a new protocol file needs an entry here to be covered by them.
  return {
      airbus::GoError::descriptor(),   beid::GoError::descriptor(),
      beidv18::GoError::descriptor(),  crelan::GoError::descriptor(),
      emv::GoError::descriptor(),      info::GoError::descriptor(),
      jcop::GoError::descriptor(),     luxeid::GoError::descriptor(),
      luxtrust::GoError::descriptor(), rawprint::GoError::descriptor(),
      reader::GoError::descriptor(),   remoteloading::GoError::descriptor(),
      userinterface::GoError::descriptor(), wacom::GoError::descriptor(),
  };
}

// Gives the tests their way to look up descriptors by full name. Use this instead of calling
// generated_pool() directly, so that the generated files are referenced before the first lookup.
const gp::DescriptorPool& pool() {
  // A static local runs its initializer once, on the first call. The value itself is of no
  // interest; the call is made for its references to the generated code, which the linker could
  // otherwise drop from a static library.
  static const bool linked = !go_error_descriptors().empty();
  (void)linked;
  return *gp::DescriptorPool::generated_pool();
}

// Writes two lower-case digits for each byte, so the expected encodings can be written as plain
// literals.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be taken as unsigned: with a signed char, a byte such as 0xff would be negative
  // and its shifted value would index before the start of the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string encode(const gp::Message& m) {
  std::string out;
  // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns a
  // string. On a failure the test goes on with whatever was written.
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// ---------------------------------------------------------------------------
// Services and methods

struct ServiceRow {
  // The package, a dot and the service name, as the descriptor pool expects it.
  const char* full_name;
  // Must be in byte order, where capitals come before small letters, because it is compared with a
  // sorted list: "readICCCertificate" stands before "readIssuerCertificate".
  std::vector<std::string> methods;
};

// The protocol's services with their methods, in alphabetical order.
const std::vector<ServiceRow>& service_table() {
  static const std::vector<ServiceRow> rows = {
      {"airbus.G_Airbus_Service",
       {"authenticate", "getSupportedAlgorithmReferences", "readAuthenticationCertificates",
        "readEncryptionCertificates", "readIssuerCertificates", "readRootCertificates",
        "readSigningCertificates", "sign", "verifyPin"}},
      {"beid.G_Beid_Service",
       {"authenticate", "getSupportedAlgorithmReferences", "readAddress",
        "readAuthenticationCertificate", "readCitizenCertificate", "readNonRepudiationCertificate",
        "readPicture", "readRnData", "readRootCertificate", "readRrnCertificate", "readTokenInfo",
        "readVersion", "sign", "verifyPin"}},
      {"beidv18.G_BeidV18_Service",
       {"authenticate", "getSupportedAlgorithmReferences", "readAddress",
        "readAuthenticationCertificate", "readCitizenCertificate", "readNonRepudiationCertificate",
        "readPicture", "readRnData", "readRootCertificate", "readRrnCertificate", "readTokenInfo",
        "readVersion", "sign", "verifyPin"}},
      {"crelan.G_Crelan_Service",
       {"readApplicationData", "readData", "readICCCertificate", "readIssuerCertificate", "sign",
        "verifyPin"}},
      {"emv.G_Emv_Service",
       {"readApplicationData", "readData", "readICCCertificate", "readIssuerCertificate",
        "verifyPin"}},
      {"info.G_Info_Service", {"getInfo"}},
      {"jcop.G_Jcop_Service",
       {"authenticate", "getSupportedAlgorithmReferences", "readAuthenticationCertificate",
        "readEncryptionCertificate", "readSigningCertificate", "sign", "verifyGlobalPin"}},
      {"luxeid.G_Luxeid_Service",
       {"authenticate", "changePin", "getSupportedAlgorithmReferences",
        "readAuthenticationCertificate", "readBiometric", "readNonRepudiationCertificate",
        "readPicture", "readPinTryCounter", "readRootCertificate", "resetPin", "sign",
        "verifyPin"}},
      {"luxtrust.G_LuxTrust_Service",
       {"authenticate", "getSupportedAlgorithmReferences", "readAuthenticationCertificate",
        "readRootCertificate", "readSigningCertificate", "sign", "verifyPin"}},
      {"rawprint.G_RawPrint_Service", {"list", "print"}},
      {"reader.G_Reader_Service", {"getReaders"}},
      {"remoteloading.G_RemoteLoading_Service",
       {"apdu", "apdus", "atr", "cardPresent", "ccid", "ccidFeatures", "closeSession", "command",
        "commands", "openSession"}},
      {"userinterface.G_UserInterface_Service",
       {"openDialog", "openDirectoryChooser", "openFileChooser", "openPinDialog"}},
      {"wacom.G_Wacom_Service", {"deviceInfo", "listDevices", "sign"}},
  };
  return rows;
}

// Compares in both directions: a method missing from the definitions fails, and so does one that
// was added there but not in the table.
TEST(CardProtocolServices, EveryServiceHasExactlyItsUnaryMethods) {
  std::size_t methods = 0;
  for (const auto& row : service_table()) {
    SCOPED_TRACE(row.full_name);
    const gp::ServiceDescriptor* service = pool().FindServiceByName(row.full_name);
    // The pointer is used right below, so a service that is not found has to end the test.
    ASSERT_NE(service, nullptr);
    // One package per service, named before the dot.
    const std::string full = row.full_name;
    // For "beid.G_Beid_Service" the text before the first dot is "beid", which must be the package
    // of the file that defines the service.
    EXPECT_EQ(service->file()->package(), full.substr(0, full.find('.')));
    EXPECT_EQ(service->file()->service_count(), 1);

    std::vector<std::string> actual;
    for (int i = 0; i < service->method_count(); ++i) {
      const gp::MethodDescriptor* m = service->method(i);
      // Each method is one request and one reply; a streaming flag on either side would change how
      // a client has to call it.
      EXPECT_FALSE(m->client_streaming()) << m->name();
      EXPECT_FALSE(m->server_streaming()) << m->name();
      actual.push_back(m->name());
    }
    // The descriptor lists methods in the order of their declaration, which does not matter here,
    // so they are sorted before the comparison.
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, row.methods);
    methods += row.methods.size();
  }
  // The totals guard the table itself: a row or a method deleted from it by accident would
  // otherwise leave the loop with less to check and nothing to report.
  EXPECT_EQ(service_table().size(), 14u);
  EXPECT_EQ(methods, 95u);
}

// Checks the request and reply types for a selection of methods, among them the ones that take no
// input and use the shared Empty message instead of one from their own package.
TEST(CardProtocolServices, EmptyRequestsAndKnownReplies) {
  struct Row {
    const char* method;  // "<service full name>/<method>"
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      {"reader.G_Reader_Service/getReaders", "google.protobuf.Empty", "reader.GoReaders"},
      {"info.G_Info_Service/getInfo", "google.protobuf.Empty", "info.GoInfo"},
      {"rawprint.G_RawPrint_Service/list", "google.protobuf.Empty", "rawprint.GoList"},
      {"wacom.G_Wacom_Service/listDevices", "google.protobuf.Empty", "wacom.GoDevices"},
      {"wacom.G_Wacom_Service/deviceInfo", "google.protobuf.Empty", "wacom.GoDeviceInfo"},
      {"beidv18.G_BeidV18_Service/readRrnCertificate", "beidv18.GReaderRequest",
       "beidv18.GoByteBuffer"},
      {"luxeid.G_Luxeid_Service/verifyPin", "luxeid.GVerifyPinRequest", "luxeid.GoVerifyResult"},
      {"luxeid.G_Luxeid_Service/resetPin", "luxeid.GResetPinRequest", "luxeid.GoResetResult"},
      {"emv.G_Emv_Service/readICCCertificate", "emv.GReaderAidRequest", "emv.GoEmvCertificate"},
      {"crelan.G_Crelan_Service/readIssuerCertificate", "crelan.GReaderAidRequest",
       "crelan.GoCrelanCertificate"},
      {"airbus.G_Airbus_Service/readRootCertificates", "airbus.GReaderRequest",
       "airbus.GoAirbusCertificates"},
      {"remoteloading.G_RemoteLoading_Service/ccidFeatures", "remoteloading.GSessionRequest",
       "remoteloading.GoCcidFeatures"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    const std::string path = r.method;
    // Splits the row at the slash: "reader.G_Reader_Service/getReaders" gives the service name for
    // the pool and the method name "getReaders" for the service.
    const auto slash = path.find('/');
    const gp::ServiceDescriptor* s = pool().FindServiceByName(path.substr(0, slash));
    ASSERT_NE(s, nullptr);
    const gp::MethodDescriptor* m = s->FindMethodByName(path.substr(slash + 1));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), r.input);
    EXPECT_EQ(m->output_type()->full_name(), r.output);
  }
}

// ---------------------------------------------------------------------------
// Message layouts

TEST(CardProtocolMessages, GoErrorHasTheSameLayoutInEveryPackage) {
  // Each package defines its own GoError type, so the types are distinct in C++ although their
  // layout has to be the same. The loop holds them to one expected layout.
  for (const gp::Descriptor* d : go_error_descriptors()) {
    SCOPED_TRACE(d->full_name());
    // With exactly three fields, and numbers 1 to 3 all found below, there can be no further field
    // under another number.
    ASSERT_EQ(d->field_count(), 3);
    const std::pair<const char*, const char*> expected[] = {
        {"success", "google.protobuf.BoolValue"},
        {"error_code", "google.protobuf.Int32Value"},
        {"error_description", "google.protobuf.StringValue"},
    };
    // Field numbers start at 1 and the array at 0, hence number - 1: field 2 is compared with
    // expected[1], "error_code".
    for (int number = 1; number <= 3; ++number) {
      const gp::FieldDescriptor* f = d->FindFieldByNumber(number);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->name(), expected[number - 1].first);
      // message_type() is meaningful only for message fields, so any other type must end the test
      // before the next line.
      ASSERT_EQ(f->type(), gp::FieldDescriptor::TYPE_MESSAGE);
      EXPECT_EQ(f->message_type()->full_name(), expected[number - 1].second);
      EXPECT_FALSE(f->is_repeated());
    }
  }
}

// Every field is a wrapper or a nested message, except the plain scalars listed here.
TEST(CardProtocolMessages, OnlyTheNamedFieldsAreBareScalars) {
  // A bare scalar cannot tell "not sent" from its default value in these messages, while a wrapper
  // can. A new bare field therefore has to be entered here on purpose. The two MetadataEntry names
  // belong to the entry message that protobuf generates for a map field.
  const std::set<std::string> plain = {
      "luxeid.GPaceReaderRequest.pace_type",    "luxeid.GVerifyPinRequest.pace_type",
      "luxeid.GSignRequest.pace_type",          "luxeid.GAuthenticateRequest.pace_type",
      "luxeid.GChangePinRequest.pace_type",     "luxeid.GResetPinRequest.pace_type",
      "luxeid.GPinTryCounterRequest.pace_type", "luxeid.GPinTryCounterRequest.pin_reference",
      "userinterface.OpenFileChooserRequest.entries",
      "userinterface.OpenDialogRequest.kind",   "userinterface.OpenDialogRequest.int_4",
      "userinterface.OpenDialogRequest.int_8",  "remoteloading.GCcidRequest.feature",
      "remoteloading.CcidFeature.feature",      "wacom.GoSign.MetadataEntry.key",
      "wacom.GoSign.MetadataEntry.value",
  };
  // Collects the bare fields actually met, so that the list can also be checked for entries that
  // no longer apply.
  std::set<std::string> seen_plain;
  std::size_t checked = 0;
  for (const gp::Descriptor* error : go_error_descriptors()) {
    const gp::FileDescriptor* file = error->file();
    // A stack of messages still to visit. It starts with the file's top-level messages and
    // receives nested ones as they are found, so any depth is reached without recursion.
    std::vector<const gp::Descriptor*> todo;
    for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
    while (!todo.empty()) {
      const gp::Descriptor* d = todo.back();
      todo.pop_back();
      // Nested types include the generated map entries, which is how the key and value of
      // wacom.GoSign.metadata come to be checked.
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
      for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        ++checked;
        // Wrappers, nested messages and map fields all have the message type; what is left is a
        // scalar, a string or an enum.
        if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) continue;
        EXPECT_TRUE(plain.count(f->full_name())) << f->full_name() << " is a bare scalar";
        seen_plain.insert(f->full_name());
      }
    }
  }
  // Catches the opposite case from the check in the loop: a listed field that was renamed, removed
  // or turned into a wrapper is never seen, and the sets differ.
  EXPECT_EQ(seen_plain, plain);
  // Guards against a walk that visits almost nothing and so passes without checking much.
  EXPECT_GT(checked, 300u);
}

// Pins the number, name, type and repetition of single fields where similar messages differ. For
// example, field 2 of GoByteBuffer is "response" in beid but "data" in luxtrust and luxeid. The
// number matters most, since it is what identifies a field on the wire.
TEST(CardProtocolMessages, DistinctiveFieldPlacements) {
  struct Row {
    const char* message;
    int number;
    const char* name;
    const char* type;  // message type, or "int32" / "string" for bare scalars
    bool repeated;
  };
  const Row rows[] = {
      {"reader.GoReaders", 1, "reader", "reader.GoReader", true},
      {"reader.GoReaders", 2, "error", "reader.GoError", false},
      {"reader.GoReader", 3, "pinpad", "google.protobuf.BoolValue", false},
      {"reader.GoReader", 4, "card", "reader.GoCard", false},
      {"info.GoInfo", 5, "error", "info.GoError", false},
      {"beid.GoByteBuffer", 2, "response", "google.protobuf.StringValue", false},
      {"luxtrust.GoByteBuffer", 2, "data", "google.protobuf.StringValue", false},
      {"luxeid.GoByteBuffer", 2, "data", "google.protobuf.StringValue", false},
      {"beidv18.GoRnData", 21, "version", "google.protobuf.StringValue", false},
      {"beid.GoTokenInfo", 11, "electrical_perso_interface_version",
       "google.protobuf.StringValue", false},
      {"beid.GSignRequest", 6, "language", "google.protobuf.StringValue", false},
      {"beid.GoAlgorithmReferences", 2, "ref", "google.protobuf.StringValue", true},
      {"luxeid.GResetPinRequest", 7, "reset_only", "google.protobuf.BoolValue", false},
      {"luxeid.GoPicture", 2, "width", "google.protobuf.Int32Value", false},
      {"luxeid.GoBiometricData", 12, "raw_data", "google.protobuf.StringValue", false},
      {"luxeid.GoChangeResult", 3, "data", "google.protobuf.StringValue", false},
      {"emv.GoApplications", 3, "data", "emv.Application", true},
      {"emv.Application", 3, "priority", "google.protobuf.Int32Value", false},
      {"crelan.GoApplications", 3, "data", "crelan.Application", true},
      {"crelan.GoSignResult", 4, "reader_signature", "google.protobuf.StringValue", false},
      {"crelan.GSignRequest", 2, "tx_id", "google.protobuf.StringValue", false},
      {"jcop.GoJcopCertificate", 4, "id", "google.protobuf.StringValue", false},
      {"jcop.GSignRequest", 5, "id", "google.protobuf.StringValue", false},
      {"airbus.GoAirbusCertificates", 2, "certificates", "airbus.AirbusCertificate", true},
      {"wacom.GoDevices", 1, "devices", "wacom.GoDevice", true},
      {"wacom.GoDevices", 2, "error", "wacom.GoError", false},
      {"wacom.GoSign", 3, "error", "wacom.GoError", false},
      {"wacom.GoDeviceInfo", 3, "package_list", "wacom.GoDevicePackage", true},
      {"rawprint.GoPrint", 2, "data", "google.protobuf.BoolValue", false},
      {"rawprint.GoList", 2, "data", "google.protobuf.StringValue", true},
      {"userinterface.OpenFileChooserRequest", 3, "entries", "string", true},
      {"userinterface.OpenFileChooserRequest", 4, "timeout", "google.protobuf.Int32Value", false},
      {"userinterface.OpenDialogRequest", 10, "timeout", "google.protobuf.Int32Value", false},
      {"userinterface.GoOpenDialog", 2, "response_bool", "google.protobuf.BoolValue", false},
      {"remoteloading.GCommandsRequest", 3, "tx", "google.protobuf.StringValue", true},
      {"remoteloading.GApdusRequest", 3, "apdu", "remoteloading.Apdu", true},
      {"remoteloading.CcidFeature", 1, "feature", "int32", false},
      {"remoteloading.GoCommands", 2, "response_apdu", "remoteloading.ApduResponse", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.message) + " #" + std::to_string(r.number));
    const gp::Descriptor* d = pool().FindMessageTypeByName(r.message);
    ASSERT_NE(d, nullptr);
    const gp::FieldDescriptor* f = d->FindFieldByNumber(r.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), r.name);
    EXPECT_EQ(f->is_repeated(), r.repeated);
    // Message fields are compared by the full name of their type, scalars by the name protobuf
    // gives the type, such as "int32".
    if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_EQ(f->message_type()->full_name(), r.type);
    } else {
      // The conversion to std::string makes this a comparison of characters, not of pointers, even
      // if type_name() returns a C string.
      EXPECT_EQ(f->type_name(), std::string(r.type));
    }
  }

  // Gaps that are part of the format.
  const std::pair<const char*, int> absent[] = {
      {"emv.GoApplications", 2},      {"crelan.GoApplications", 2},
      {"luxeid.GVerifyPinRequest", 3}, {"luxeid.GResetPinRequest", 3},
      {"luxeid.GoVerifyResult", 3},   {"crelan.GoVerifyResult", 3},
      {"beid.GSignRequest", 7},        {"luxtrust.GSignRequest", 5},
  };
  // A field later placed on one of these numbers would fail here, even if the rest of the message
  // stayed as it was.
  for (const auto& [name, number] : absent) {
    const gp::Descriptor* d = pool().FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->FindFieldByNumber(number), nullptr) << name << " #" << number;
  }

  // The message lookup is used without a check of its own. The table above has a row for
  // wacom.GoSign, and its assertion would have ended the test if the type were not found.
  const gp::FieldDescriptor* metadata =
      pool().FindMessageTypeByName("wacom.GoSign")->FindFieldByNumber(2);
  ASSERT_NE(metadata, nullptr);
  // On the wire a map is a repeated message with the key in field 1 and the value in field 2; the
  // decoding test at the end relies on this.
  EXPECT_TRUE(metadata->is_map());
}

// ---------------------------------------------------------------------------
// Encodings

TEST(CardProtocolEncoding, EmptyRequestsAreZeroBytes) {
  // A message consists only of its written fields, so with nothing set there is no header or
  // length, just an empty string.
  EXPECT_EQ(encode(google::protobuf::Empty{}), "");
  EXPECT_EQ(encode(remoteloading::GCommandsRequest{}), "");
}

// The smallest wrapped text, byte by byte: 0a is field 1 with a length (1 * 8 + 2), 03 the size of
// the wrapper, 0a again field 1 inside the wrapper, 01 the size of the text and 58 the letter X.
TEST(CardProtocolEncoding, ReaderRequestOfLetterX) {
  beid::GReaderRequest r;
  r.mutable_reader_id()->set_value("X");
  EXPECT_EQ(hex(encode(r)), "0a030a0158");
}

// The receiver can tell a text that was left out from one that is empty, so code that fills a
// request must not touch a field it means to leave out.
TEST(CardProtocolEncoding, AbsentTextHasNoTagAndEmptyTextIsTagWithLengthZero) {
  beid::GSignRequest r;
  r.mutable_reader_id()->set_value("X");
  r.mutable_algorithm()->set_value("a");
  r.mutable_data()->set_value("d");
  // No PIN, no txId, no language: fields 1, 3 and 4 only.
  EXPECT_EQ(hex(encode(r)), "0a030a0158" "1a030a0161" "22030a0164");

  // Calling the mutable accessor is enough to create the wrapper. Key 2a is field 5 (5 * 8 + 2),
  // followed by length 0.
  r.mutable_tx_id();  // present, empty
  EXPECT_EQ(hex(encode(r)), "0a030a0158" "1a030a0161" "22030a0164" "2a00");

  // The PIN is set last but written second, as 12 00, because the fields are written in order of
  // their numbers and not of the calls.
  r.mutable_pin()->set_value("");  // an empty PIN is still sent
  EXPECT_EQ(hex(encode(r)), "0a030a0158" "1200" "1a030a0161" "22030a0164" "2a00");

  beid::GVerifyPinRequest only_empty_reader;
  only_empty_reader.mutable_reader_id();
  EXPECT_EQ(hex(encode(only_empty_reader)), "0a00");
}

// The value inside a wrapper is a plain scalar, so false and 0 are not written there. The wrapper
// itself is, and shows as a key with length 0. Leaving out the timeout and sending a timeout of 0
// are therefore different requests.
TEST(CardProtocolEncoding, EmptyBoolAndIntWrappersArePresent) {
  luxeid::GResetPinRequest reset;
  reset.mutable_reader_id()->set_value("R");
  reset.mutable_reset_only()->set_value(false);
  EXPECT_EQ(hex(encode(reset)), "0a030a0152" "3a00");

  remoteloading::GOpenSessionRequest open;
  open.mutable_reader_id()->set_value("R");
  EXPECT_EQ(hex(encode(open)), "0a030a0152");
  open.mutable_timeout()->set_value(0);
  EXPECT_EQ(hex(encode(open)), "0a030a0152" "1200");
  // Key 12, wrapper length 2, then 08 for the integer in field 1 and 1e, which is 30.
  open.mutable_timeout()->set_value(30);
  EXPECT_EQ(hex(encode(open)), "0a030a0152" "1202081e");
}

// Setting a bare integer to 0 gives the same bytes as never setting it, so the receiver sees no
// difference. This is the reverse of the wrapped integers in the test above.
TEST(CardProtocolEncoding, PlainIntZeroIsNotWritten) {
  luxeid::GPinTryCounterRequest counter;
  counter.mutable_reader_id()->set_value("R");
  counter.mutable_pace_secret()->set_value("1234");
  counter.set_pace_type(0);
  counter.set_pin_reference(0);  // "Global" with a PIN: fields 1 and 2 only
  EXPECT_EQ(hex(encode(counter)), "0a030a0152" "12060a0431323334");
  // Key 20 is field 4 as a varint (4 * 8 + 0). The pace type in field 3 is still 0 and stays
  // unwritten.
  counter.set_pin_reference(1);
  EXPECT_EQ(hex(encode(counter)), "0a030a0152" "12060a0431323334" "2001");

  remoteloading::GCcidRequest ccid;
  ccid.mutable_reader_id()->set_value("R");
  ccid.mutable_session_id()->set_value("S");
  ccid.set_feature(0);
  EXPECT_EQ(hex(encode(ccid)), "0a030a0152" "12030a0153");
  // Key 18 is field 3 as a varint, and the value follows directly, without a wrapper or a length.
  ccid.set_feature(2);
  EXPECT_EQ(hex(encode(ccid)), "0a030a0152" "12030a0153" "1802");
  // A negative int32 is widened to 64 bits before it is written. At seven bits a byte that takes
  // ten bytes, nine times ff and a final 01.
  ccid.set_feature(-1);  // sign-extended to ten bytes
  EXPECT_EQ(hex(encode(ccid)), "0a030a0152" "12030a0153" "18ffffffffffffffffff01");

  // An information box carries tags 1, 2, 8 and 10; a warning box adds tag 3.
  userinterface::OpenDialogRequest box;
  box.mutable_title()->set_value("T");
  box.mutable_message()->set_value("M");
  box.set_kind(0);
  // Bare and 0, so field 4 appears in neither of the two encodings below, while field 8 with the
  // value 1 does, as 40 01.
  box.set_int_4(0);
  box.set_int_8(1);
  // Wrapped, so even a timeout of 0 is sent: key 52 is field 10 (10 * 8 + 2 = 82), then length 0.
  box.mutable_timeout()->set_value(0);
  EXPECT_EQ(hex(encode(box)), "0a030a0154" "12030a014d" "4001" "5200");
  box.set_kind(1);
  EXPECT_EQ(hex(encode(box)), "0a030a0154" "12030a014d" "1801" "4001" "5200");
}

// The same pace type has a different number from one luxeid message to another: key 18 in the
// read, sign and change requests, key 20 in verify and reset. Code that fills one message by the
// pattern of another would still yield well-formed bytes, but with the value in the wrong field.
TEST(CardProtocolEncoding, LuxembourgPaceTypeIsField3ButField4InVerifyAndReset) {
  // A read made with a PIN carries fields 1 and 2; with a CAN also field 3 = 1.
  luxeid::GPaceReaderRequest read;
  read.mutable_reader_id()->set_value("R");
  read.mutable_pace_secret()->set_value("123456");
  EXPECT_EQ(hex(encode(read)), "0a030a0152" "12080a06313233343536");
  // The secret keeps its place in field 2 whichever kind it is; only the added 18 01 says that it
  // is not a PIN.
  read.set_pace_type(1);
  EXPECT_EQ(hex(encode(read)), "0a030a0152" "12080a06313233343536" "1801");

  luxeid::GSignRequest sign;
  sign.mutable_reader_id()->set_value("R");
  sign.mutable_pace_secret()->set_value("123456");
  sign.set_pace_type(1);
  // With the pace type in field 3, the PIN moves to field 4 (key 22), and the algorithm and data
  // follow in 5 and 6.
  sign.mutable_pin()->set_value("1");
  sign.mutable_algorithm()->set_value("a");
  sign.mutable_data()->set_value("d");
  EXPECT_EQ(hex(encode(sign)),
            "0a030a0152" "12080a06313233343536" "1801" "22030a0131" "2a030a0161" "32030a0164");

  luxeid::GChangePinRequest change;
  change.mutable_reader_id()->set_value("R");
  change.set_pace_type(1);
  // No secret is set, so key 18 follows the reader directly. The new PIN is field 5, key 2a.
  change.mutable_new_pin()->set_value("2");
  EXPECT_EQ(hex(encode(change)), "0a030a0152" "1801" "2a030a0132");

  // verifyPin: pace type is field 4 (key 0x20), before the PIN in field 5.
  luxeid::GVerifyPinRequest verify;
  verify.mutable_reader_id()->set_value("R");
  verify.mutable_pace_secret()->set_value("123456");
  verify.set_pace_type(1);
  verify.mutable_pin()->set_value("1234");
  EXPECT_EQ(hex(encode(verify)), "0a030a0152" "12080a06313233343536" "2001" "2a060a0431323334");

  // resetPin: pace type field 4, then pin 5, puk 6, reset_only 7.
  luxeid::GResetPinRequest reset;
  reset.mutable_reader_id()->set_value("R");
  reset.mutable_pace_secret()->set_value("123456");
  reset.set_pace_type(1);
  reset.mutable_pin()->set_value("1");
  reset.mutable_puk()->set_value("9");
  // A wrapped true is 3a 02 08 01: field 7, wrapper length 2, then the inner field 1 with the
  // value 1.
  reset.mutable_reset_only()->set_value(true);
  EXPECT_EQ(hex(encode(reset)),
            "0a030a0152" "12080a06313233343536" "2001" "2a030a0131" "32030a0139" "3a020801");
}

// Entries of a repeated field each get their own key, so the number of entries and their order
// survive even if some are empty.
TEST(CardProtocolEncoding, RepeatedWrappedAndPlainStrings) {
  // A repeated StringValue: an empty text is still one entry of length 0.
  remoteloading::GCommandsRequest commands;
  commands.mutable_reader_id()->set_value("R");
  commands.mutable_session_id()->set_value("S");
  commands.add_tx()->set_value("A");
  // An entry without a value is written as 1a 00 and keeps its place between "A" and "B"; leaving
  // it out would shift the commands after it.
  commands.add_tx();
  commands.add_tx()->set_value("B");
  EXPECT_EQ(hex(encode(commands)),
            "0a030a0152" "12030a0153" "1a030a0141" "1a00" "1a030a0142");

  // A repeated plain string: the bytes themselves, no wrapper.
  userinterface::OpenFileChooserRequest chooser;
  chooser.mutable_title()->set_value("T");
  chooser.mutable_timeout()->set_value(5);
  EXPECT_EQ(hex(encode(chooser)), "0a030a0154" "22020805");
  // Compare with the commands above: "ab" is 1a 02 61 62, key, length and text, with no inner 0a.
  // The empty entry is 1a 00 in both forms.
  chooser.add_entries("ab");
  chooser.add_entries("");
  // The timeout was set before the entries but is field 4, so it is written after them.
  EXPECT_EQ(hex(encode(chooser)), "0a030a0154" "1a026162" "1a00" "22020805");

  // An APDU with no field is still written, as key and length 0.
  remoteloading::GApdusRequest apdus;
  apdus.mutable_reader_id()->set_value("R");
  apdus.mutable_session_id()->set_value("S");
  EXPECT_EQ(hex(encode(apdus)), "0a030a0152" "12030a0153");
  // With no APDU added, field 3 does not appear at all; one added without content already makes it
  // appear.
  apdus.add_apdu();
  // The second APDU has only le, field 6 with key 32. Its wrapper takes three bytes, so the APDU
  // is five bytes long: 32 03 0a 01 30.
  apdus.add_apdu()->mutable_le()->set_value("0");
  EXPECT_EQ(hex(encode(apdus)), "0a030a0152" "12030a0153" "1a00" "1a053203" "0a0130");
}

// The byte strings are built with an explicit length, because several contain zero bytes and a
// plain C string would end at the first one. When changing such a literal, adjust its length too.
TEST(CardProtocolEncoding, RepliesDecodeTheDistinctiveLayouts) {
  // GoReaders: error between two readers; both readers kept in order.
  const std::string readers_bytes =
      std::string("\x0a\x05\x0a\x03\x0a\x01\x41", 7) +  // reader id "A"
      std::string("\x12\x02\x0a\x00", 4) +              // error { success: present false }
      std::string("\x0a\x07\x0a\x03\x0a\x01\x42\x1a\x00", 9);  // reader id "B", pinpad present
  reader::GoReaders readers;
  ASSERT_TRUE(readers.ParseFromString(readers_bytes));
  // The entries of a repeated field need not be adjacent; the parser appends each one as it comes,
  // even with the error in between.
  ASSERT_EQ(readers.reader_size(), 2);
  EXPECT_EQ(readers.reader(0).id().value(), "A");
  EXPECT_FALSE(readers.reader(0).has_pinpad());
  EXPECT_EQ(readers.reader(1).id().value(), "B");
  EXPECT_TRUE(readers.reader(1).has_pinpad());
  // Presence and value are separate questions: the first reader has no pinpad field, the second
  // has one that says false. Reading value() alone gives false for both.
  EXPECT_FALSE(readers.reader(1).pinpad().value());
  ASSERT_TRUE(readers.has_error());
  EXPECT_TRUE(readers.error().has_success());
  EXPECT_FALSE(readers.error().has_error_code());

  // error_code -1 as a ten-byte varint.
  info::GoInfo info_reply;
  // From the outside in: 2a 0d is field 5, the error, with 13 bytes; 12 0b its field 2, the error
  // code, with 11 bytes; then 08 and the ten bytes of -1.
  ASSERT_TRUE(info_reply.ParseFromString(
      std::string("\x2a\x0d\x12\x0b\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 15)));
  EXPECT_EQ(info_reply.error().error_code().value(), -1);

  // Wacom GoSign: error last; a metadata key sent twice keeps the later value.
  wacom::GoSign sign;
  // The digit stands in a literal of its own because a hex escape takes in all the hex digits that
  // follow: "\x011" would be read as one escape and not as byte 01 and the text "1".
  ASSERT_TRUE(sign.ParseFromString(std::string("\x12\x06\x0a\x01k\x12\x01" "1", 8) +
                                   std::string("\x12\x06\x0a\x01k\x12\x01" "2", 8) +
                                   std::string("\x1a\x00", 2)));
  ASSERT_EQ(sign.metadata().size(), 1u);
  EXPECT_EQ(sign.metadata().at("k"), "2");
  EXPECT_TRUE(sign.has_error());
  EXPECT_FALSE(sign.has_image());

  // CcidFeature arrives as a bare varint.
  remoteloading::GoCcidFeatures features;
  // Three entries of field 2. The first is empty, 12 00, and still counts as a feature; its bare
  // number then reads as 0, the default. The other two hold 08 02 and 08 07.
  ASSERT_TRUE(features.ParseFromString(std::string("\x12\x00\x12\x02\x08\x02\x12\x02\x08\x07", 10)));
  ASSERT_EQ(features.features_size(), 3);
  EXPECT_EQ(features.features(0).feature(), 0);
  EXPECT_EQ(features.features(1).feature(), 2);
  EXPECT_EQ(features.features(2).feature(), 7);
}

}  // namespace
