// Fuzz target of the service configuration files: arbitrary bytes as a base file, alone or
// set into a valid definition.
//
// Besides running the validation and the readers under the sanitizers, it checks:
// - the verdict of TLIBCServiceCfgValidate against a model of the validation table written
//   here, grouped by what each member must be rather than row by row;
// - TLIBCServiceCfgListGetFromArray on every member of the root and of its objects against
//   a plain list of distinct strings;
// - that an object written with TLIBCServiceCfgJsonFileWrite is exactly the library's pretty
//   text, gets mode 0644, leaves no temporary file, reads back the same and gets the same
//   verdict as the file it came from.
// Work files live in a private directory that is removed when the process ends.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                \
        }                                                                           \
    } while (0)

// ---- A private work directory -----------------------------------------------------------

class WorkDir {
  public:
    WorkDir() {
        // Every write is synchronised to disk; in memory that costs nothing, so the
        // fuzzer runs hundreds of times faster there.
        std::error_code error;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "svc-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path_ = tmpl;
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

WorkDir &Work() {
    static WorkDir dir;  // destroyed at exit, also after a fuzzing run that ends normally
    return dir;
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

struct ListFree {
    void operator()(TLIBSzList *list) const { TLIBCSzListFree(list); }
};

// ---- A model of the validation table ----------------------------------------------------

// Members that may be absent but otherwise must have a type; arrays must not be empty.
constexpr const char *kRootStrings[] = {
    "service_name",      "user_controllable",   "support_one_click_enable",
    "status_hook",       "start_hook",          "stop_hook",
    "restart_hook",      "reload_hook",         "display_name",
    "skip_bootup_check", "set_start_on_bootup", "set_stop_on_bootup"};
constexpr const char *kRootArrays[] = {"required_keloservice", "conflict_keloservice",
                                       "firewall_section_map", "request_service"};
constexpr const char *kResourceArrays[] = {"volume", "share", "custom"};

bool Has(json_object *object, const char *key, json_object **value) {
    return json_object_object_get_ex(object, key, value) != 0;
}

bool IsNonEmptyArray(json_object *value) {
    return json_object_is_type(value, json_type_array) && json_object_array_length(value) > 0;
}

// A member that is either absent or satisfies ok.
template <typename Ok>
bool AbsentOr(json_object *object, const char *key, Ok ok) {
    json_object *value = nullptr;
    return !Has(object, key, &value) || ok(value);
}

bool ModelValid(json_object *root) {
    if (!json_object_is_type(root, json_type_object)) {
        return false;
    }
    auto isString = [](json_object *v) { return json_object_is_type(v, json_type_string); };
    for (const char *key : kRootStrings) {
        if (!AbsentOr(root, key, isString)) {
            return false;
        }
    }
    for (const char *key : kRootArrays) {
        if (!AbsentOr(root, key, IsNonEmptyArray)) {
            return false;
        }
    }
    json_object *value = nullptr;
    if (!Has(root, "auto_start", &value) || !isString(value)) {
        return false;
    }
    bool resourcesOk = AbsentOr(root, "required_resource", [](json_object *resource) {
        if (!json_object_is_type(resource, json_type_object)) {
            return false;
        }
        return std::all_of(
            std::begin(kResourceArrays), std::end(kResourceArrays),
            [&](const char *key) { return AbsentOr(resource, key, IsNonEmptyArray); });
    });
    if (!resourcesOk) {
        return false;
    }
    json_object *jobs = nullptr;
    if (!Has(root, "init_job_map", &jobs) || !json_object_is_type(jobs, json_type_object)) {
        return false;
    }
    json_object *upstart = nullptr;
    return Has(jobs, "upstart", &upstart) && IsNonEmptyArray(upstart) &&
           AbsentOr(jobs, "sysv", IsNonEmptyArray);
}

// ---- Checks -----------------------------------------------------------------------------

// The array reader against the distinct C strings of the member, in order. The list starts
// with an item of its own so that an empty string is never the first one stored (that one
// would share the list's empty-item byte and be skipped by the search).
void CheckArrayReader(json_object *object, const char *key) {
    constexpr char kFirst[] = "\x01first";
    std::unique_ptr<TLIBSzList, ListFree> holder(TLIBCSzListAlloc(0));
    CHECK(holder != nullptr);
    TLIBSzList *list = holder.release();
    CHECK(TLIBCSzListAppend(&list, kFirst) == 0);
    int result = TLIBCServiceCfgListGetFromArray(object, key, &list);
    holder.reset(list);

    std::vector<std::string> expected = {kFirst};
    json_object *array = nullptr;
    const bool isArray = Has(object, key, &array) && json_object_is_type(array, json_type_array);
    for (std::size_t i = 0; isArray && i < json_object_array_length(array); ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        std::string text = json_object_get_string(element);  // as a C string
        if (std::find(expected.begin(), expected.end(), text) == expected.end()) {
            expected.push_back(text);
        }
    }
    CHECK(result == (isArray ? static_cast<int>(expected.size()) : 0));
    CHECK(list->count == static_cast<int>(expected.size()));
    for (int i = 0; i < list->count; ++i) {
        CHECK(expected[static_cast<std::size_t>(i)] == TLIBCSzListGet(list, i));
    }
}

void CheckArrayReaders(json_object *object, int depth) {
    json_object_object_foreach(object, key, value) {
        CheckArrayReader(object, key);
        if (depth < 2 && json_object_is_type(value, json_type_object)) {
            CheckArrayReaders(value, depth + 1);
        }
    }
    CheckArrayReader(object, "absent member");
}

std::string Plain(json_object *object) {
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the object into a directory that is there or not as fresh says, and reads it back.
void CheckWrite(json_object *root, int verdict, bool fresh) {
    const std::string dir = Work() / "out";
    const std::string path = dir + "/service/svc.cfg";
    if (fresh) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string before = Plain(root);
    CHECK(TLIBCServiceCfgJsonFileWrite(path.c_str(), root) == 0);
    CHECK(Plain(root) == before);  // the object is not changed by writing it
    CHECK(Entries(dir + "/service") == std::vector<std::string>{"svc.cfg"});
    struct stat st {};
    CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644);
    // Exactly the library's pretty text, whole.
    CHECK(ReadFile(path) == json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY));

    // The library's lenient parser keeps the source text of numbers such as "0700e" and
    // prints it back as it was, which it then reads differently; the read-back is compared
    // only for objects whose text reads back as itself.
    Json reparsed(json_tokener_parse(before.c_str()));
    if (!reparsed || Plain(reparsed.get()) != before) {
        return;
    }
    Json back(json_object_from_file(path.c_str()));
    CHECK(back != nullptr);
    CHECK(Plain(back.get()) == before);
    CHECK(TLIBCServiceCfgValidate(path.c_str()) == verdict);
}

// The bytes as the whole file, or set into a valid definition, where random bytes rarely get
// on their own: as members of the root, of "init_job_map" or of "required_resource".
std::string Framed(uint8_t mode, const std::string &bytes) {
    constexpr char kHead[] = R"({"auto_start": "yes", )";
    constexpr char kJobs[] = R"("init_job_map": {"upstart": ["svc"]})";
    switch ((mode >> 1) & 3) {
        case 1:
            return std::string(kHead) + kJobs + ", " + bytes + "}";
        case 2:
            return std::string(kHead) + R"("init_job_map": {)" + bytes + "}}";
        case 3:
            return std::string(kHead) + kJobs + R"(, "required_resource": {)" + bytes + "}}";
        default:
            return bytes;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    const std::string content = Framed(mode, input.ConsumeRemainingBytesAsString());
    const std::string path = Work() / "svc.cfg";
    WriteFile(path, content);

    TLIBCErrSet(ERR_NONE, "fuzz", 0);
    const int verdict = TLIBCServiceCfgValidate(path.c_str());
    CHECK(verdict == 0 || verdict == -1);
    CHECK(TLIBCErrGet() == (verdict == 0 ? ERR_NONE : ERR_JSON_CONTENT));

    Json root(json_object_from_file(path.c_str()));
    CHECK((verdict == 0) == ModelValid(root.get()));
    if (!json_object_is_type(root.get(), json_type_object)) {
        return 0;
    }
    CheckArrayReaders(root.get(), 0);
    CheckWrite(root.get(), verdict, (mode & 1) != 0);
    return 0;
}
