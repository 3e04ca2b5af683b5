// Values that are deployment settings rather than code: each has a built-in
// default and an override from the environment, read once on first use.
// Children inherit the environment, so every program of one installation agrees.
#pragma once

#include <cstdint>
#include <string>

namespace vrk::defaults {

// Base URL of the operator's acceptance Distribution Service, used when start-up
// stores no DS address. Override: VRK_DS_ACC_URL.
const std::string& acceptance_ds_url();

// The host name of the operator's Distribution Service, the default of
// vrk-reg's --ds.server_address. Override: VRK_DS_HOST.
const std::string& operator_ds_host();

// The operator's DNS name for this API, the default of vrk-api's --dns.
// Override: VRK_DNS.
const std::string& operator_dns_name();

// The value that the "X-CSRF-Token" header must carry for the "/v3" routes; the
// client library, vrk-api and vrk-reg share it. Override: VRK_CLIENT_MARKER.
const std::string& client_marker();

// The packaged API key presented to the Distribution Service when none is
// configured (a UUID text). Override: VRK_DS_API_KEY. Never logged.
const std::string& packaged_ds_api_key();

// The bearer token vrk-api sends to the registry and the registry sends back on
// its calls to vrk-api's callback routes. Override: VRK_REG_TOKEN. Compared in
// constant time; never logged.
const std::string& registry_token();

// The name servers vrk-diagnostics asks, as "ip:port" entries separated by
// commas (an IPv6 address in brackets): by default the four published
// addresses of Google Public DNS on port 53. Override: VRK_DIAG_DNS (tests
// point it at a name server on loopback).
const std::string& diagnostic_dns_servers();

// The time limit T of a Distribution Service transfer, in seconds: connecting
// takes at most T, T seconds without a byte moving fail the transfer, and a
// whole request takes at most 10 T. Override: VRK_DS_TIMEOUT (whole seconds,
// at least 1; anything else keeps the default of 30).
std::uint32_t ds_timeout_seconds();

// How long a PKCS#11 library stays initialised without a token request, in
// milliseconds (default 5000). Override: VRK_PKCS11_IDLE_MS (whole
// milliseconds, 1 to 86400000; anything else keeps the default), so tests can
// shorten or lengthen it.
std::uint32_t pkcs11_idle_milliseconds();

// How many registrations from elsewhere (peers not on this machine: guests)
// vrk-reg keeps at once from one source address (default 32), and in all
// (default 256). Overrides: VRK_REG_GUESTS_PER_ADDRESS and VRK_REG_GUESTS
// (whole numbers, 0 to 10000: 0 takes no guest; anything else keeps the
// default).
std::uint32_t registry_guests_per_address();
std::uint32_t registry_guests();

}  // namespace vrk::defaults
