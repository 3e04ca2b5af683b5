// The CORS origin set of the settings store: the web origins whose pages may
// call the API, its validation rules and its base64 form on command lines.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "http/message.hpp"

namespace vrk::commons::utils {

// Replaces the whole set by the validated form of `origins`, unless that form
// is empty. Always answers true.
bool append_to_cors_set(const std::vector<std::string>& origins);

// Adds one origin as it is (start-up inserts the decoded origins one by one).
void insert_into_cors_set(std::string origin);

// Every non-empty entry, in no particular order.
std::vector<std::string> cors_to_vec();

// Base64 of the non-empty entries joined with ","; absent when the set is empty.
std::optional<std::string> cors_encode();

// The validated origins of an encoded list; absent when the text is not
// canonical base64 or its bytes are not UTF-8. Does not touch the set.
std::optional<std::set<std::string>> cors_decode(std::string_view encoded);

// Origins with a scheme pass unchanged; a bare host becomes its "http://" and
// "https://" forms; one that does not parse as a URL host is dropped with the
// line "validate_cors_list::<reason>" on standard output.
std::vector<std::string> validate_cors_list(const std::set<std::string>& origins);

// Whether a page of `origin` (the value of a request's Origin header) may call
// the API: true when it matches an entry of the set, compared under the set's
// lock. A value that is not header text or not an absolute URL matches nothing.
bool check_cors_origin(std::string_view origin);

// The first "Origin" header value: nothing when the request has none (an empty
// header is the empty text); InvalidInput when it holds a byte other than
// visible ASCII, blank and tab.
Result<std::optional<std::string>> get_origin_header(const http::Request& request);

}  // namespace vrk::commons::utils
