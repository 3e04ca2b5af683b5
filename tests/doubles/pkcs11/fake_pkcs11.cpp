// A scripted PKCS#11 module for the tests: what SoftHSM cannot be made to do
// (chosen CKR codes, PIN flags after a refused login, held calls, lying
// lengths, odd slots and objects).
//
// The script is the JSON file named by VRK_FAKE_PKCS11_SCRIPT, read at
// C_Initialize:
//
//   {"slots": [{"id": 1, "description": "Reader 1", "token": true,
//               "label": "Fake", "flags": 1036, "flags_after_refusal": 1036,
//               "max_sessions": 0, "sessions": 0, "pin": "1234",
//               "login_rv": 160, "hold_sign_file": "/tmp/z",
//               "mechanisms": [{"type": 64, "flags": 10240, "min": 1024, "max": 4096}],
//               "objects": [{"class": "certificate", "id": "AQ==", "value": "MII...", "repeat": 25},
//                           {"class": "private_key", "id": "AQ=="}]}],
//    "initialize_rv": 0, "sign_rv": 0, "signature": "c2ln",
//    "sign_length": 4, "sign_reported_length": 4, "hold_sign_file": "/tmp/x",
//    "attribute_reported_length": 99, "hold_finalize_file": "/tmp/y"}
//
// Byte values are base64. Every call is appended to the file named by
// VRK_FAKE_PKCS11_LOG as one line: the function name, and for C_FindObjects
// the number of handles returned. With "hold_finalize_file", C_Finalize waits
// for that file (like C_Sign for "hold_sign_file": the script's holds every
// C_Sign, a slot's only those on that slot), then logs
// "C_Finalize ended", and the destruction of this library's globals (at its
// unload or at the process's exit) logs "globals destroyed".
//
// The slots are those of the script read at C_Initialize, as libraries that
// list their slots once have it. A slot that the script file no longer holds
// (or holds without a token) is gone, as a token pulled out of its reader is:
// C_GetSlotList and C_GetSlotInfo still answer for it, every other call that
// names it or one of its sessions answers the file's "gone_rv" (default
// CKR_TOKEN_NOT_PRESENT), and C_CloseSession still closes its sessions.
//
// As the standard has it, a login belongs to the token, not to the session
// that made it: C_Logout on any session of the slot ends it, and so does the
// close of the slot's last session. Private keys are found, and C_SignInit
// and C_Sign (again after a hold) succeed, only while the user is logged in
// (CKR_USER_NOT_LOGGED_IN otherwise).
#include <fcntl.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace {

using nlohmann::json;

// One object on a scripted token. The attributes hold raw bytes, already decoded from base64. The
// class is kept apart for matches() and is not in the map, so C_GetAttributeValue answers
// CKR_ATTRIBUTE_TYPE_INVALID when asked for CKA_CLASS.
struct Object {
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
};

// One reader with its token. The initial values of flags, max_sessions, sessions, pin and login_rv
// are also the script's defaults: load_script passes them to value(), so changing one here changes
// every script that leaves out that key.
struct Slot {
    CK_SLOT_ID id = 0;
    std::string description;
    bool token = true;
    std::string label;
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    // Empty unless scripted. When set, C_GetTokenInfo shows these flags instead of `flags` once a
    // login has been refused.
    std::optional<CK_FLAGS> flags_after_refusal;
    CK_ULONG max_sessions = CK_EFFECTIVELY_INFINITE;
    CK_ULONG sessions = CK_UNAVAILABLE_INFORMATION;
    std::string pin = "1234";
    // The answer to a wrong PIN only; the right PIN gets CKR_OK.
    CK_RV login_rv = CKR_PIN_INCORRECT;
    std::string hold_sign_file;
    // Set by a wrong PIN in C_Login. A later right PIN does not clear it; only the reload in
    // C_Initialize starts afresh.
    bool refused = false;
    // The user's login belongs to the token, shared by every session on it:
    // any session's C_Logout ends it, and so does closing the last session.
    bool logged_in = false;
    std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>> mechanisms;
    // An object's handle is its index here plus one, so 0 is never a valid handle. The list must
    // not be reordered while handles are in use.
    std::vector<Object> objects;
};

// An open session and its search. C_FindObjectsInit fills `found` with handles, and `next` is the
// index of the first one that C_FindObjects has not yet handed out.
struct Session {
    CK_SLOT_ID slot = 0;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next = 0;
};

// Everything the module remembers between calls. The C_ functions lock the mutex; the helpers they
// call (find_slot, find_session, gone, scripted, load_script) do not, and rely on the caller
// holding it. The mutex is not recursive, so a helper that locked it too would deadlock.
struct State {
    std::mutex mutex;
    bool initialized = false;
    json script;
    std::vector<Slot> slots;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Counts up and is not reset by C_Finalize, so a handle from before a restart of the module
    // does not come to name a new session.
    CK_SESSION_HANDLE next_session = 1;
};

State& state() {
    static State s;
    return s;
}

// Opens, appends and closes on each call and uses nothing from state(), so it also works from the
// destructor of globals_witness. The line goes out in a single write in append mode, so writers
// sharing the log add at its end. A log that cannot be opened is passed over and does not change
// the answer of the call being logged.
void record(const std::string& line) {
    const char* path = std::getenv("VRK_FAKE_PKCS11_LOG");
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Waits until `file` exists (at most 30 s); no file named: no wait.
void hold_until(const std::string& file) {
    if (file.empty()) return;
    // 3000 rounds of 10 ms make the 30 s. Running out of time looks the same to the caller as
    // finding the file. Call it without the mutex, or every other call stands still for as long.
    for (int i = 0; i < 3000 && ::access(file.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Logs the destruction of this library's globals once a script asks for it.
struct GlobalsWitness {
    // Set by C_Initialize and not cleared again, so one script with "hold_finalize_file" is
    // enough, even if a later C_Initialize reads another.
    bool armed = false;
    ~GlobalsWitness() {
        if (armed) record("globals destroyed");
    }
};
GlobalsWitness globals_witness;

// A missing key and text that is not valid base64 both give an empty string. A caller that must
// tell an absent key apart checks contains() first, as load_script does.
std::string bytes(const json& j, const char* key) {
    if (!j.contains(key)) return {};
    auto decoded = vrk::base64::decode(j[key].get<std::string>());
    return decoded ? *decoded : std::string();
}

// Rebuilds the slots from the file, dropping the old ones with their login and refusal marks.
// Without a readable, well-formed file the script is an empty object: no slots, and each scripted
// code is CKR_OK.
void load_script() {
    State& s = state();
    s.slots.clear();
    s.script = json::object();
    if (const char* path = std::getenv("VRK_FAKE_PKCS11_SCRIPT")) {
        std::ifstream in(path);
        // With exceptions off, malformed text gives a discarded value, which the next line turns
        // into an empty object.
        if (in) s.script = json::parse(in, nullptr, false);
        if (s.script.is_discarded()) s.script = json::object();
    }
    for (const auto& j : s.script.value("slots", json::array())) {
        Slot slot;
        slot.id = j.value("id", 0UL);
        slot.description = j.value("description", std::string());
        slot.token = j.value("token", true);
        slot.label = j.value("label", std::string("Fake Token"));
        slot.flags = j.value("flags", slot.flags);
        if (j.contains("flags_after_refusal")) slot.flags_after_refusal = j["flags_after_refusal"].get<CK_FLAGS>();
        slot.max_sessions = j.value("max_sessions", slot.max_sessions);
        slot.sessions = j.value("sessions", slot.sessions);
        slot.pin = j.value("pin", slot.pin);
        slot.login_rv = j.value("login_rv", slot.login_rv);
        slot.hold_sign_file = j.value("hold_sign_file", std::string());
        for (const auto& m : j.value("mechanisms", json::array())) {
            CK_MECHANISM_INFO info{};
            info.ulMinKeySize = m.value("min", 0UL);
            info.ulMaxKeySize = m.value("max", 0UL);
            info.flags = m.value("flags", 0UL);
            slot.mechanisms.emplace_back(m.value("type", 0UL), info);
        }
        for (const auto& o : j.value("objects", json::array())) {
            Object object;
            const std::string klass = o.value("class", std::string("certificate"));
            // Any word other than the two key classes makes a certificate.
            object.klass = klass == "private_key" ? CKO_PRIVATE_KEY : klass == "public_key" ? CKO_PUBLIC_KEY : CKO_CERTIFICATE;
            // An attribute is stored only if its key is present, so a script can leave one out to
            // get CKR_ATTRIBUTE_TYPE_INVALID for it.
            if (o.contains("id")) object.attributes[CKA_ID] = bytes(o, "id");
            if (o.contains("value")) object.attributes[CKA_VALUE] = bytes(o, "value");
            if (o.contains("subject")) object.attributes[CKA_SUBJECT] = bytes(o, "subject");
            if (o.contains("issuer")) object.attributes[CKA_ISSUER] = bytes(o, "issuer");
            if (o.contains("serial")) object.attributes[CKA_SERIAL_NUMBER] = bytes(o, "serial");
            if (o.contains("url")) object.attributes[CKA_URL] = bytes(o, "url");
            const int repeat = o.value("repeat", 1);
            // Each copy is an object with a handle of its own. In the script at the top, "repeat":
            // 25 gives the certificates handles 1 to 25, and the private key after them gets 26. A
            // repeat of 0 gives none.
            for (int i = 0; i < repeat; ++i) slot.objects.push_back(object);
        }
        s.slots.push_back(std::move(slot));
    }
}

// 0 while the script file still holds slot `id` with a token; else the file's
// "gone_rv". A file that cannot be read changes nothing.
CK_RV gone(CK_SLOT_ID id) {
    // Reads the file anew on each call and leaves the loaded slots alone, so a test pulls a token
    // out by rewriting the script while the module runs.
    const char* path = std::getenv("VRK_FAKE_PKCS11_SCRIPT");
    if (!path) return CKR_OK;
    std::ifstream in(path);
    if (!in) return CKR_OK;
    const json now = json::parse(in, nullptr, false);
    // Text that does not parse to an object, such as a half-written file, counts as no change.
    if (!now.is_object()) return CKR_OK;
    for (const auto& j : now.value("slots", json::array()))
        if (j.value("id", 0UL) == id && j.value("token", true)) return CKR_OK;
    // Also reached for an id the script never had. With a readable script, C_OpenSession on an
    // unknown slot therefore answers "gone_rv" and not CKR_SLOT_ID_INVALID.
    return now.value("gone_rv", CKR_TOKEN_NOT_PRESENT);
}

// Of a session's slot.
CK_RV gone_session(CK_SESSION_HANDLE handle);

// The pointer leads into the vector and holds until load_script next rebuilds it. If two slots
// share an id, the first one answers.
Slot* find_slot(CK_SLOT_ID id) {
    for (auto& slot : state().slots)
        if (slot.id == id) return &slot;
    return nullptr;
}

// The pointer is good until the session is closed or C_Finalize clears the map. Look it up again
// after any stretch without the mutex, as C_Sign does.
Session* find_session(CK_SESSION_HANDLE handle) {
    auto it = state().sessions.find(handle);
    return it == state().sessions.end() ? nullptr : &it->second;
}

// An unknown handle gives CKR_OK here, so that the caller's own find_session check can answer
// CKR_SESSION_HANDLE_INVALID.
CK_RV gone_session(CK_SESSION_HANDLE handle) {
    Session* session = find_session(handle);
    return session ? gone(session->slot) : CKR_OK;
}

// A key the script lacks means CKR_OK. That is 0, so callers can test the result as a condition
// and return it only when it is an error.
CK_RV scripted(const char* key) { return state().script.value(key, CKR_OK); }

// PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminating zero.
// "Fake" in the 32-byte label becomes four letters and 28 spaces; longer text is cut at the
// field's size.
void pad(unsigned char* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Only the class and the id narrow a search; other attribute types in the template are ignored,
// and an empty template matches every object. An object without an id never matches a template
// that names one.
bool matches(const Object& object, CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        if (a.type == CKA_CLASS) {
            // The length is compared first, so the value is read only when it has the size of a
            // class.
            if (a.ulValueLen != sizeof(CK_OBJECT_CLASS) || *static_cast<CK_OBJECT_CLASS*>(a.pValue) != object.klass)
                return false;
        } else if (a.type == CKA_ID) {
            auto it = object.attributes.find(CKA_ID);
            if (it == object.attributes.end() ||
                it->second != std::string(static_cast<const char*>(a.pValue), a.ulValueLen))
                return false;
        }
    }
    return true;
}

// ----------------------------------------------------------------- functions

CK_RV C_Initialize(void*) {
    std::lock_guard lock(state().mutex);
    record("C_Initialize");
    // Tested before load_script, so a repeated call leaves the slots and open sessions as they
    // are.
    if (state().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    load_script();
    // A scripted failure leaves the module uninitialized, so the next C_Initialize reads the
    // script again and may succeed.
    CK_RV rv = scripted("initialize_rv");
    if (state().script.contains("hold_finalize_file")) globals_witness.armed = true;
    if (rv == CKR_OK) state().initialized = true;
    return rv;
}

CK_RV C_Finalize(void*) {
    // Copied out under the lock, because the wait happens without it. Other threads can go on
    // calling the module while C_Finalize is held.
    std::string hold;
    {
        std::lock_guard lock(state().mutex);
        record("C_Finalize");
        hold = state().script.value("hold_finalize_file", std::string());
    }
    hold_until(hold);
    std::lock_guard lock(state().mutex);
    if (!hold.empty()) record("C_Finalize ended");
    // Tested after the hold, under the second lock. If two calls overlap, only the first to get
    // here ends the module and the other is told it is not initialized.
    if (!state().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    state().initialized = false;
    // The slots and their login marks stay until the next C_Initialize rebuilds them.
    state().sessions.clear();
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
    std::lock_guard lock(state().mutex);
    record("C_GetSlotList");
    if (CK_RV rv = scripted("slot_list_rv")) return rv;
    // Gathered first, so that the size query and the copy count the same slots. With three slots,
    // one of them without a token, `present` gives two ids and otherwise three.
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : state().slots)
        if (!present || slot.token) ids.push_back(slot.id);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    // With room for 1 and two ids, the caller gets a count of 2 and no ids, and can call again
    // with enough room.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
    std::lock_guard lock(state().mutex);
    record("C_GetSlotInfo");
    if (CK_RV rv = scripted("slot_info_rv")) return rv;
    Slot* slot = find_slot(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    // Clears the version fields, which are not set below.
    std::memset(info, 0, sizeof *info);
    pad(info->slotDescription, sizeof info->slotDescription, slot->description);
    pad(info->manufacturerID, sizeof info->manufacturerID, "vrk");
    info->flags = slot->token ? CKF_TOKEN_PRESENT : 0;
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
    std::lock_guard lock(state().mutex);
    record("C_GetTokenInfo");
    if (CK_RV rv = gone(id)) return rv;
    Slot* slot = find_slot(id);
    if (!slot || !slot->token) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    pad(info->label, sizeof info->label, slot->label);
    pad(info->manufacturerID, sizeof info->manufacturerID, "vrk tests");
    pad(info->model, sizeof info->model, "fake");
    pad(info->serialNumber, sizeof info->serialNumber, "0001");
    // The second set of flags needs both a refused login and a script that names it. A test can so
    // show a PIN counter running down after a wrong PIN.
    info->flags = slot->refused && slot->flags_after_refusal ? *slot->flags_after_refusal : slot->flags;
    info->ulMaxSessionCount = slot->max_sessions;
    // The scripted number, not a count of the open sessions. C_OpenSession does not hold callers
    // to the maximum either.
    info->ulSessionCount = slot->sessions;
    info->ulMaxRwSessionCount = slot->max_sessions;
    info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    // Fixed limits that do not depend on the scripted PIN; C_Login compares the PIN without
    // checking its length.
    info->ulMaxPinLen = 8;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = 4096;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {2, 10};
    return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    std::lock_guard lock(state().mutex);
    record("C_GetMechanismList");
    if (CK_RV rv = gone(id)) return rv;
    Slot* slot = find_slot(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (list == nullptr) {
        *count = slot->mechanisms.size();
        return CKR_OK;
    }
    if (*count < slot->mechanisms.size()) return CKR_BUFFER_TOO_SMALL;
    // In script order, since the mechanisms are kept in a vector.
    for (std::size_t i = 0; i < slot->mechanisms.size(); ++i) list[i] = slot->mechanisms[i].first;
    *count = slot->mechanisms.size();
    return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    std::lock_guard lock(state().mutex);
    record("C_GetMechanismInfo");
    if (CK_RV rv = gone(id)) return rv;
    Slot* slot = find_slot(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    for (const auto& [t, i] : slot->mechanisms)
        if (t == type) {
            *info = i;
            return CKR_OK;
        }
    return CKR_MECHANISM_INVALID;
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* handle) {
    std::lock_guard lock(state().mutex);
    record("C_OpenSession");
    if (CK_RV rv = gone(id)) return rv;
    // The order decides which error wins: a token that is gone, then the scripted code, then an
    // unknown slot.
    if (CK_RV rv = scripted("open_session_rv")) return rv;
    if (!find_slot(id)) return CKR_SLOT_ID_INVALID;
    *handle = state().next_session++;
    // A new session starts with an empty search. The flags passed in are not kept, so read-only
    // and read-write sessions behave alike.
    state().sessions[*handle] = Session{id, {}, 0};
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(state().mutex);
    record("C_CloseSession");
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // Copied before the erase, which destroys the session that the pointer leads to.
    const CK_SLOT_ID slot = session->slot;
    state().sessions.erase(handle);
    // Another session on the slot keeps the login alive. With sessions 1 and 2 on one slot,
    // closing 1 changes nothing and closing 2 logs the user out.
    for (const auto& [other, open] : state().sessions)
        if (open.slot == slot) return CKR_OK;
    if (Slot* s = find_slot(slot)) s->logged_in = false;
    return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG length) {
    std::lock_guard lock(state().mutex);
    record("C_Login");
    if (CK_RV rv = gone_session(handle)) return rv;
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    Slot* slot = find_slot(session->slot);
    // Built from the length, as the PIN comes without a terminating zero. The user type is not
    // looked at.
    if (std::string(reinterpret_cast<char*>(pin), length) != slot->pin) {
        // An earlier login on the slot stays in force after a wrong PIN.
        slot->refused = true;
        return slot->login_rv;
    }
    slot->logged_in = true;
    return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(state().mutex);
    record("C_Logout");
    if (CK_RV rv = gone_session(handle)) return rv;
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // The login ends before the scripted code is read, so the user is logged out even when
    // "logout_rv" reports a failure.
    find_slot(session->slot)->logged_in = false;
    return scripted("logout_rv");
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count) {
    std::lock_guard lock(state().mutex);
    record("C_GetAttributeValue");
    if (CK_RV rv = gone_session(handle)) return rv;
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    Slot* slot = find_slot(session->slot);
    // Handles run from 1 to the number of objects, and the index is one less.
    if (object == 0 || object > slot->objects.size()) return CKR_OBJECT_HANDLE_INVALID;
    const Object& o = slot->objects[object - 1];
    // Zero means no lie. Otherwise it replaces the length reported after a copy, while a size
    // query still tells the truth. For a value of 3 bytes and a lie of 99, the query gives 3, and
    // the copy writes 3 bytes but reports 99.
    const CK_ULONG lie = state().script.value("attribute_reported_length", 0UL);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = o.attributes.find(templ[i].type);
        if (it == o.attributes.end()) {
            // One failing entry does not stop the loop: the others are still filled in, and the
            // result is the code of the last entry that failed.
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (templ[i].pValue == nullptr) {
            templ[i].ulValueLen = it->second.size();
            continue;
        }
        if (templ[i].ulValueLen < it->second.size()) {
            // Nothing is copied in part; the entry is marked as unavailable.
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
            continue;
        }
        std::memcpy(templ[i].pValue, it->second.data(), it->second.size());
        templ[i].ulValueLen = lie ? lie : it->second.size();
    }
    return rv;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
    std::lock_guard lock(state().mutex);
    record("C_FindObjectsInit");
    if (CK_RV rv = gone_session(handle)) return rv;
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    Slot* slot = find_slot(session->slot);
    // A new search replaces the old one, whether or not C_FindObjectsFinal was called.
    session->found.clear();
    session->next = 0;
    // The result is settled here, so a later login or logout does not change what C_FindObjects
    // hands out. Without a login private keys are left out silently, with no error code.
    for (std::size_t i = 0; i < slot->objects.size(); ++i)
        if (matches(slot->objects[i], templ, count) &&
            (slot->objects[i].klass != CKO_PRIVATE_KEY || slot->logged_in))
            session->found.push_back(i + 1);
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    std::lock_guard lock(state().mutex);
    if (CK_RV rv = gone_session(handle)) return rv;
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // Hands out the next batch and moves `next` on. With 25 handles found and a `max` of 10, the
    // calls return 10, 10, 5 and then 0, which tells the caller that the search is over.
    CK_ULONG n = 0;
    while (n < max && session->next < session->found.size()) out[n++] = session->found[session->next++];
    *count = n;
    // Logged last because the line carries the count; a call refused above therefore leaves no
    // line.
    record("C_FindObjects " + std::to_string(n));
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(state().mutex);
    record("C_FindObjectsFinal");
    if (CK_RV rv = gone_session(handle)) return rv;
    return find_session(handle) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM*, CK_OBJECT_HANDLE) {
    std::lock_guard lock(state().mutex);
    record("C_SignInit");
    if (CK_RV rv = gone_session(handle)) return rv;
    Session* session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // Neither the mechanism nor the key is looked at or remembered: only the login decides, and
    // C_Sign returns the scripted signature whatever was chosen here.
    return find_slot(session->slot)->logged_in ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* length) {
    // Filled under the lock and used after it is released. The call reads the script, waits
    // without the mutex so that other threads can log out or close the session, and then checks
    // the session again.
    std::string hold;
    std::string signature;
    // Two separate lengths: this one answers the size query, `reported` the signing itself. Both
    // default to the signature's true size, and a script can make either of them wrong.
    CK_ULONG first_length = 0;
    CK_ULONG reported = 0;
    CK_RV rv = CKR_OK;
    {
        std::lock_guard lock(state().mutex);
        // The size query has its own log line, so a test can tell it from a real signing.
        record(out ? "C_Sign" : "C_Sign length");
        if (CK_RV rv = gone_session(handle)) return rv;
        Session* session = find_session(handle);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!find_slot(session->slot)->logged_in) return CKR_USER_NOT_LOGGED_IN;
        hold = state().script.value("hold_sign_file", std::string());
        // The script's own hold wins; the slot's is used only when there is none.
        if (hold.empty()) hold = find_slot(session->slot)->hold_sign_file;
        signature = bytes(state().script, "signature");
        if (signature.empty()) signature = "fake signature";
        first_length = state().script.value("sign_length", CK_ULONG(signature.size()));
        reported = state().script.value("sign_reported_length", CK_ULONG(signature.size()));
        rv = scripted("sign_rv");
    }
    // A size query is never held. It sets the length even when "sign_rv" makes the call fail.
    if (out == nullptr) {
        *length = first_length;
        return rv;
    }
    // Held until the test creates the file (at most 30 s).
    hold_until(hold);
    // A scripted failure comes after the hold and is returned without looking at the session
    // again.
    if (rv != CKR_OK) return rv;
    {
        // Whatever happened to the session or the login meanwhile.
        std::lock_guard lock(state().mutex);
        Session* session = find_session(handle);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!find_slot(session->slot)->logged_in) return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_ULONG room = *length;
    // Never writes past the room the caller gave, though the length reported next may be larger.
    // For the 14 bytes of "fake signature" and room for 4, it copies 4 and by default reports 14.
    std::memcpy(out, signature.data(), std::min<std::size_t>(room, signature.size()));
    *length = reported;
    return CKR_OK;
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM*, CK_OBJECT_HANDLE) {
    std::lock_guard lock(state().mutex);
    record("C_VerifyInit");
    if (CK_RV rv = gone_session(handle)) return rv;
    return find_session(handle) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE*, CK_ULONG, CK_BYTE* signature, CK_ULONG length) {
    std::lock_guard lock(state().mutex);
    record("C_Verify");
    if (CK_RV rv = gone_session(handle)) return rv;
    if (!find_session(handle)) return CKR_SESSION_HANDLE_INVALID;
    // The same key and fallback as in C_Sign. Change both together, or a signature made here would
    // no longer verify. The signed data is not looked at, and no login is needed.
    std::string expected = bytes(state().script, "signature");
    if (expected.empty()) expected = "fake signature";
    return std::string(reinterpret_cast<char*>(signature), length) == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// The C_ functions are local to this file and reach callers only through this table, so a new one
// must be added here. Entries not assigned stay null.
CK_FUNCTION_LIST make_list() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = C_Initialize;
    list.C_Finalize = C_Finalize;
    list.C_GetSlotList = C_GetSlotList;
    list.C_GetSlotInfo = C_GetSlotInfo;
    list.C_GetTokenInfo = C_GetTokenInfo;
    list.C_GetMechanismList = C_GetMechanismList;
    list.C_GetMechanismInfo = C_GetMechanismInfo;
    list.C_OpenSession = C_OpenSession;
    list.C_CloseSession = C_CloseSession;
    list.C_Login = C_Login;
    list.C_Logout = C_Logout;
    list.C_GetAttributeValue = C_GetAttributeValue;
    list.C_FindObjectsInit = C_FindObjectsInit;
    list.C_FindObjects = C_FindObjects;
    list.C_FindObjectsFinal = C_FindObjectsFinal;
    list.C_SignInit = C_SignInit;
    list.C_Sign = C_Sign;
    list.C_VerifyInit = C_VerifyInit;
    list.C_Verify = C_Verify;
    return list;
}

// Built when the library is loaded, before any call can ask for it. Callers get its address and
// not a copy, so it must live as long as the library.
CK_FUNCTION_LIST kList = make_list();

}  // namespace

// Marked visible so that the loader finds it even if the build hides symbols by default. It works
// before C_Initialize, as callers need the table to reach that function.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &kList;
    return CKR_OK;
}
