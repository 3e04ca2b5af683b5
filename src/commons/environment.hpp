// The environment a program runs under ("--env"), which vrk-api passes on to
// the vrk-reg it starts: one type and one text form for both.
#pragma once

#include <string_view>

namespace vrk::commons {

enum class Environment { dev, acc, prod };

// "dev", "acc", "prod".
constexpr std::string_view to_string(Environment value) {
    switch (value) {
        case Environment::dev: return "dev";
        case Environment::acc: return "acc";
        case Environment::prod: return "prod";
    }
    return "prod";
}

}  // namespace vrk::commons
