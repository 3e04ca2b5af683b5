// The file-system storage: a card's data written as one whole file,
// "eidcard.json" / "eidcard.xml" (overwrite on) or "eidcard_<n>.json" /
// "eidcard_<n>.xml" (overwrite off, n a random number 0..65535), into the
// export folder of the settings, else the user's home folder.
//
// Every file is written whole: a temporary created exclusively in the folder,
// renamed onto the name, both through the opened folder
// (core::write_file_atomic). A reader never sees half a file, a failure or a
// crash keeps the previous file, and a link standing at the name is replaced,
// never followed. With overwrite off an export never replaces a file: a name
// already taken is drawn again (up to 64 times).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/info.hpp"

namespace vrk::ext_storage {

inline constexpr std::string_view kFsClientLogTarget = "vrk_api::ext_storage::ext_storage_client_sp_fs";

// Chooses the folder and the name and starts the writer on the blocking pool
// without waiting for it; answers true at once. The outcome of the file work
// is not reported back. No folder (no `path`, no home folder): the export is
// dropped with a WARN.
boost::asio::awaitable<bool> export_all_data_to_folder(commons::AllData data, const commons::ExtStorageStatus& status);

// How a writer treats a name already taken: replaced (overwrite on), or left
// alone with std::errc::file_exists as the result (overwrite off).
enum class Existing { replace, keep };

// Write the compact JSON of the record (the all-data route's data bytes) or
// the XML document to folder/name. The name must be a plain name
// (std::errc::invalid_argument otherwise). Blocking.
std::error_code write_json_to_file(const std::filesystem::path& folder, const std::string& name,
                                   commons::AllData data, Existing existing = Existing::replace);
std::error_code write_xml_to_file(const std::filesystem::path& folder, const std::string& name,
                                  commons::AllData data, Existing existing = Existing::replace);

// The XML document, with the date and time of one reading of the clock.
std::string writing_simple(const commons::AllData& data);
// The same for a given moment (UTC).
std::string writing_simple(const commons::AllData& data, std::chrono::system_clock::time_point now);

// The street line split into street and house number: the number is the
// first word when the line begins with a numeric character, else the last
// word when it ends with one; the street is the line without every whole word
// equal to the number, trimmed.
std::pair<std::string, std::string> parse_street(const std::optional<std::string>& street_and_number);
// "15 MEI 1985" / "15.MEI.1985" give "1985-05-15"; other shapes unchanged; absent "1970-01-01".
std::string resolve_birthdate(const std::optional<std::string>& birth_date);
// "15.03.2020" gives "2020-MAAR-15"; other shapes unchanged; absent "".
std::string resolve_validity(const std::optional<std::string>& validity);
// "MEI" gives "05"; unknown names "01".
std::string resolve_month_name_to_number(std::string_view month);
// "03" or "3" gives "MAAR"; anything else not in the table "JAN".
std::string resolve_month_number_to_name(std::string_view month);

// The first given name and the others run together: "Jan Peter Karel" gives
// {"Jan", "PeterKarel"}; whole words equal to the first one are left out.
std::pair<std::string, std::string> split_first_names(const std::optional<std::string>& first_names);

// Element text: & < > " ' as entity references; every character that XML 1.0
// does not allow in a document (C0 controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF) and every byte sequence that is no UTF-8
// character as U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace vrk::ext_storage
