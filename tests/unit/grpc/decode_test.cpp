/*
 * Feeds hand-built protobuf wire bytes to decode_reply and reads the resulting reader and info
 * messages back through their generated accessors. The helpers ld, str, int32, key and varint
 * assemble the bytes, so the tests can also produce encodings that a normal serializer would not
 * write. Accepted inputs cover skipped fields, merging and presence, while refused ones must leave
 * the target message empty. The last test goes the other way and pins the bytes that an empty
 * wrapper serializes to.
 */
#include <string>

#include <gtest/gtest.h>

#include "grpc/grpc_test_util.hpp"
#include "info.pb.h"
#include "modules/mod_grpc/decode.hpp"
#include "reader.pb.h"

namespace vrk::modules::mod_grpc {
namespace {

using namespace vrk::modules::mod_grpc::testing;

// Encodes one complete entry of the repeated field 1, with the id in front and already encoded
// fields after it. Joining two results with + therefore gives a reply with two readers.
std::string reader_msg(const std::string& id, const std::string& extra = {}) {
    return ld(1, str(1, id) + extra);
}

TEST(GrpcDecodeTest, EmptyReplyHasNoReadersAndNoError) {
    reader::GoReaders readers;
    ASSERT_TRUE(decode_reply("", readers));
    EXPECT_EQ(readers.reader_size(), 0);
    EXPECT_FALSE(readers.has_error());
}

TEST(GrpcDecodeTest, UndeclaredFieldOfAnyWireTypeIsSkipped) {
    // Covers varint, fixed64, length-delimited, group and fixed32 in turn. The group holds fields
    // 1 and 2, numbers that a reader itself declares, so a skip that stopped too early would
    // disturb the id or name. Field 99 needs a two-byte key.
    const std::string unknown[] = {
        key(9, 0) + varint(300),
        key(9, 1) + std::string(8, '\x7f'),
        ld(9, "\xff\xfe not text"),
        key(9, 3) + key(1, 0) + varint(5) + key(2, 3) + key(2, 4) + key(9, 4),
        key(9, 5) + std::string(4, '\x01'),
        key(99, 2) + varint(0),
    };
    for (const std::string& field : unknown) {
        reader::GoReaders readers;
        // The unknown field sits between id and name, so skipping one byte too many or too few
        // would spoil the name that follows.
        const std::string bytes = ld(1, str(1, "r1") + field + str(2, "Reader One"));
        ASSERT_TRUE(decode_reply(bytes, readers)) << "field bytes size " << field.size();
        ASSERT_EQ(readers.reader_size(), 1);
        EXPECT_EQ(readers.reader(0).id().value(), "r1");
        EXPECT_EQ(readers.reader(0).name().value(), "Reader One");
        EXPECT_TRUE(readers.reader(0).GetReflection()->GetUnknownFields(readers.reader(0)).empty()) << "unknown fields are dropped";
    }
}

TEST(GrpcDecodeTest, RepeatedFieldsAppendInOrderAroundTheError) {
    // The error lies between the two readers on the wire, since entries of a repeated field need
    // not be adjacent.
    const std::string bytes =
        reader_msg("first") + ld(2, int32(2, 106) + str(3, "wrong pin")) + reader_msg("second");
    reader::GoReaders readers;
    ASSERT_TRUE(decode_reply(bytes, readers));
    ASSERT_EQ(readers.reader_size(), 2);
    EXPECT_EQ(readers.reader(0).id().value(), "first");
    EXPECT_EQ(readers.reader(1).id().value(), "second");
    ASSERT_TRUE(readers.has_error());
    EXPECT_EQ(readers.error().error_code().value(), 106);
    EXPECT_EQ(readers.error().error_description().value(), "wrong pin");
}

TEST(GrpcDecodeTest, RepeatedSingleFieldsMerge) {
    reader::GoReaders kept;
    // The second card is empty and brings no atr, so merging keeps the first value. Replacing the
    // whole submessage would lose it.
    ASSERT_TRUE(decode_reply(reader_msg("r", ld(4, str(1, "3B AA")) + ld(4, "")), kept));
    EXPECT_EQ(kept.reader(0).card().atr().value(), "3B AA");

    reader::GoReaders replaced;
    ASSERT_TRUE(decode_reply(
        reader_msg("r", ld(4, str(1, "3B AA")) + ld(4, str(1, "3B BB"))), replaced));
    EXPECT_EQ(replaced.reader(0).card().atr().value(), "3B BB");
}

// A zero-length wrapper still counts as set and holds the type's default, here false, whereas a
// missing one leaves has_pinpad() false.
TEST(GrpcDecodeTest, EmptyWrapperIsPresentWithDefaultContent) {
    reader::GoReaders with;
    ASSERT_TRUE(decode_reply(reader_msg("r", ld(3, "")), with));
    ASSERT_TRUE(with.reader(0).has_pinpad());
    EXPECT_FALSE(with.reader(0).pinpad().value());

    reader::GoReaders without;
    ASSERT_TRUE(decode_reply(reader_msg("r"), without));
    EXPECT_FALSE(without.reader(0).has_pinpad());

    reader::GoReaders any_nonzero;
    ASSERT_TRUE(decode_reply(reader_msg("r", ld(3, key(1, 0) + varint(7))), any_nonzero));
    EXPECT_TRUE(any_nonzero.reader(0).pinpad().value());
}

TEST(GrpcDecodeTest, NegativeCodeArrivesAsTenByteVarint) {
    const std::string error = int32(2, -1);
    // Outer key and length take two bytes and the inner key one. The value takes ten because a
    // negative int32 is sign-extended to 64 bits, sent seven bits at a time.
    ASSERT_EQ(error.size(), 2u + 1u + 10u);
    info::GoInfo info;
    ASSERT_TRUE(decode_reply(ld(5, error), info));
    EXPECT_EQ(info.error().error_code().value(), -1);

    // Only the low 32 bits of a wider varint count.
    info::GoInfo wide;
    // The value is 2^32 + 5, so dropping the upper half leaves 5.
    ASSERT_TRUE(decode_reply(ld(5, ld(2, key(1, 0) + varint(0x1'0000'0005ULL))), wide));
    EXPECT_EQ(wide.error().error_code().value(), 5);
}

TEST(GrpcDecodeTest, MalformedRepliesAreRefusedWhole) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the nested case the outer length of 3 covers the inner key, the inner length and "a". The
    // inner length of 5 then runs past the outer field although the buffer still has enough bytes.
    const Case cases[] = {
        {"wrapper field as a plain varint", reader_msg("r", key(3, 0) + varint(1))},
        {"message field as fixed32", key(2, 5) + std::string(4, '\0')},
        {"bool inside a wrapper as length-delimited", reader_msg("r", ld(3, ld(1, "x")))},
        {"string inside a wrapper as varint", reader_msg("r", ld(1, key(1, 0) + varint(1)))},
        {"invalid UTF-8 in a string", reader_msg("r", str(2, "caf\xc3"))},
        {"overlong UTF-8 in a string", str(1, "\xc0\xaf")},
        {"field number 0", key(0, 0) + varint(1)},
        {"wire type 6", key(9, 6)},
        {"wire type 7", key(9, 7)},
        {"key wider than 32 bits", varint(0x1'0000'0000ULL | 1u << 3) + varint(1)},
        {"varint longer than ten bytes", key(9, 0) + std::string(10, '\x80') + '\x01'},
        {"truncated varint", key(9, 0) + "\x80"},
        {"length past the end", key(1, 2) + varint(10) + "abc"},
        {"nested field past its own length",
         key(1, 2) + varint(3) + key(1, 2) + varint(5) + "abcdefgh"},
        {"stray end-group key", key(9, 4)},
        {"group without its end key", key(9, 3) + key(1, 0) + varint(1)},
        {"group closed by another field's end key", key(9, 3) + key(8, 4)},
        {"truncated fixed64", key(9, 1) + "abc"},
    };
    for (const Case& c : cases) {
        reader::GoReaders readers;
        // An empty reader already takes two bytes when serialized, so a size of 0 afterwards
        // proves that a failed decode also clears what the message held before.
        readers.add_reader();
        EXPECT_FALSE(decode_reply(c.bytes, readers)) << c.what;
        EXPECT_EQ(readers.ByteSizeLong(), 0u) << c.what << ": nothing partly decoded";
    }
}

TEST(GrpcDecodeTest, InvalidUtf8InInfoArchFails) {
    info::GoInfo info;
    EXPECT_FALSE(decode_reply(str(1, "x86\xff") + str(2, "linux"), info));
    EXPECT_TRUE(decode_reply(str(1, "x86_64") + str(2, "linux"), info));
    EXPECT_EQ(info.os_name().value(), "linux");
}

TEST(GrpcDecodeTest, NestingLimitIsOneHundredLevels) {
    // Opens and closes the same number of groups, so the input is well formed at each depth and
    // only the nesting can get it refused.
    auto nested_groups = [](int depth) {
        std::string bytes;
        for (int i = 0; i < depth; ++i) bytes += key(9, 3);
        for (int i = 0; i < depth; ++i) bytes += key(9, 4);
        return bytes;
    };
    info::GoInfo info;
    EXPECT_TRUE(decode_reply(nested_groups(99), info));
    EXPECT_FALSE(check_wire(nested_groups(101), *info::GoInfo::descriptor()));
    EXPECT_FALSE(decode_reply(nested_groups(101), info));
}

TEST(GrpcDecodeTest, RequestEncodingKeepsEmptyWrappersPresent) {
    reader::GoCard card;
    EXPECT_EQ(card.SerializeAsString(), "");
    card.mutable_atr()->set_value("");
    // Tag 0x0a is field 1, length-delimited, followed by length 0. The explicit size of 2 keeps
    // the zero byte, which would otherwise end the literal.
    EXPECT_EQ(card.SerializeAsString(), std::string("\x0a\x00", 2));
    card.mutable_atr()->set_value("ab");
    // The literal is split before "ab" because a and b are hex digits and would be read as part of
    // the \x02 escape.
    EXPECT_EQ(card.SerializeAsString(), std::string("\x0a\x04\x0a\x02" "ab", 6));
}

}  // namespace
}  // namespace vrk::modules::mod_grpc
