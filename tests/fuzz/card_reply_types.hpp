// The card-access reply types, found through protobuf's generated descriptor
// pool: every message named Go* that a method of a service in proto/ answers.
// VRK_PROTO_FILES lists the .proto files of proto/ (set by CMake from the
// folder), so a new file or method is picked up without touching this list.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

namespace vrk::fuzz {

namespace pb = google::protobuf;

// Sorted by full name, so that an index picks the same type in every run.
inline const std::vector<const pb::Descriptor*>& reply_types() {
    static const std::vector<const pb::Descriptor*> types = [] {
        std::vector<const pb::Descriptor*> out;
        const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
        std::string_view files = VRK_PROTO_FILES;
        while (!files.empty()) {
            const auto comma = files.find(',');
            const std::string name(files.substr(0, comma));
            files = comma == std::string_view::npos ? std::string_view{} : files.substr(comma + 1);
            const pb::FileDescriptor* file = pool->FindFileByName(name);
            if (!file) {
                std::fprintf(stderr, "%s is not in the generated descriptor pool\n", name.c_str());
                std::abort();
            }
            for (int s = 0; s < file->service_count(); ++s) {
                const pb::ServiceDescriptor* service = file->service(s);
                for (int m = 0; m < service->method_count(); ++m) {
                    const pb::Descriptor* reply = service->method(m)->output_type();
                    if (reply->name().rfind("Go", 0) == 0) out.push_back(reply);
                }
            }
        }
        std::sort(out.begin(), out.end(),
                  [](const pb::Descriptor* a, const pb::Descriptor* b) { return a->full_name() < b->full_name(); });
        out.erase(std::unique(out.begin(), out.end()), out.end());
        if (out.empty()) {
            std::fprintf(stderr, "no reply types found\n");
            std::abort();
        }
        return out;
    }();
    return types;
}

inline pb::Message* new_message(const pb::Descriptor* type) {
    return pb::MessageFactory::generated_factory()->GetPrototype(type)->New();
}

// Wire bytes with map entries in key order, so that equal messages compare equal.
inline std::string serialize(const pb::Message& m) {
    std::string out;
    {
        pb::io::StringOutputStream stream(&out);
        pb::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        m.SerializeToCodedStream(&coded);
    }
    return out;
}

// Sets every field (two elements of a repeated one, nested messages a few
// levels deep) to a sample value: the seed of a well-formed reply.
inline void populate(pb::Message& m, int depth = 0) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        const int times = f->is_repeated() ? 2 : 1;
        for (int t = 0; t < times; ++t) {
            const bool rep = f->is_repeated();
            switch (f->cpp_type()) {
                case pb::FieldDescriptor::CPPTYPE_INT32:
                    rep ? r->AddInt32(&m, f, -1 - t) : r->SetInt32(&m, f, -1);
                    break;
                case pb::FieldDescriptor::CPPTYPE_INT64:
                    rep ? r->AddInt64(&m, f, 1LL << 40) : r->SetInt64(&m, f, 1LL << 40);
                    break;
                case pb::FieldDescriptor::CPPTYPE_UINT32:
                    rep ? r->AddUInt32(&m, f, 7u + t) : r->SetUInt32(&m, f, 7u);
                    break;
                case pb::FieldDescriptor::CPPTYPE_UINT64:
                    rep ? r->AddUInt64(&m, f, ~0ULL) : r->SetUInt64(&m, f, ~0ULL);
                    break;
                case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                    rep ? r->AddDouble(&m, f, 1.5) : r->SetDouble(&m, f, 1.5);
                    break;
                case pb::FieldDescriptor::CPPTYPE_FLOAT:
                    rep ? r->AddFloat(&m, f, 2.5f) : r->SetFloat(&m, f, 2.5f);
                    break;
                case pb::FieldDescriptor::CPPTYPE_BOOL:
                    rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
                    break;
                case pb::FieldDescriptor::CPPTYPE_ENUM: {
                    const pb::EnumDescriptor* e = f->enum_type();
                    const pb::EnumValueDescriptor* v = e->value(e->value_count() - 1);
                    rep ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_STRING: {
                    const std::string text = f->type() == pb::FieldDescriptor::TYPE_BYTES
                                                 ? std::string("\x00\x01\xfe\xff", 4)
                                                 : "Gr\xc3\xbc\xc3\x9f " + std::to_string(t);
                    rep ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                    if (depth < 3) populate(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
                    break;
            }
        }
    }
}

}  // namespace vrk::fuzz
