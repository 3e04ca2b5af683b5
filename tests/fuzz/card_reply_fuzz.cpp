// The card-reply decoder with every reply type of the card-access protocol.
// The first byte picks the type (card_reply_types.hpp); the rest is the wire
// bytes of the reply.
//
// Properties:
// - a refused reply leaves the output cleared, even when it held a reply before;
// - an accepted reply keeps no unknown field and does not depend on what the
//   output held before;
// - an accepted reply, serialised again, is accepted and gives the same reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "card_reply_types.hpp"
#include "fuzz_check.hpp"
#include "modules/mod_grpc/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vrk;
    using vrk::modules::mod_grpc::decode_reply;
    if (size == 0) return 0;
    const auto& types = fuzz::reply_types();
    const fuzz::pb::Descriptor* type = types[data[0] % types.size()];
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

    std::unique_ptr<fuzz::pb::Message> fresh(fuzz::new_message(type));
    const bool accepted = decode_reply(bytes, *fresh);

    std::unique_ptr<fuzz::pb::Message> used(fuzz::new_message(type));
    fuzz::populate(*used);
    VRK_FUZZ_CHECK(decode_reply(bytes, *used) == accepted);
    if (!accepted) {
        VRK_FUZZ_CHECK(fresh->ByteSizeLong() == 0);
        VRK_FUZZ_CHECK(used->ByteSizeLong() == 0);
        return 0;
    }
    VRK_FUZZ_CHECK(fresh->GetReflection()->GetUnknownFields(*fresh).empty());
    const std::string wire = fuzz::serialize(*fresh);
    VRK_FUZZ_CHECK(fuzz::serialize(*used) == wire);

    std::unique_ptr<fuzz::pb::Message> again(fuzz::new_message(type));
    VRK_FUZZ_CHECK(decode_reply(wire, *again));
    VRK_FUZZ_CHECK(fuzz::serialize(*again) == wire);
    return 0;
}
