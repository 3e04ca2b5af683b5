#include "commons/info.hpp"

namespace vrk::commons {

void write_json(json::Writer& w, DsDeviceType type) { w.value(type == DsDeviceType::PROXY ? "PROXY" : "DEVICE"); }

void write_json(json::Writer& w, ExtStorageMode mode) {
    switch (mode) {
        case ExtStorageMode::NONE: w.value("NONE"); return;
        case ExtStorageMode::FS: w.value("FS"); return;
        case ExtStorageMode::VAULT: w.value("VAULT"); return;
    }
}

void write_json(json::Writer& w, ExtStorageFormat format) { w.value(format == ExtStorageFormat::XML ? "XML" : "JSON"); }

}  // namespace vrk::commons
