// A hub inside the test process, as main builds one, with settings of the test's choosing.
#pragma once

#include <memory>
#include <utility>

#include "hub/hub.hpp"

namespace tarnvale::test {

// The defaults, with the one setting that has none.
inline settings::Env test_settings() {
    settings::Env env;
    env.auth_password = "not-the-caster-password";
    return env;
}

// A hub on two io threads, so connections land on both.
inline std::unique_ptr<hub::Hub> make_hub(settings::Env env = test_settings(), access::AutoBans::Options auto_bans = {}) {
    return std::make_unique<hub::Hub>(std::move(env), 2, auto_bans);
}

}  // namespace tarnvale::test
