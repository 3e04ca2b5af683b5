// The place's deep calls of the listings and the file information, and the
// store's lookup of a transfer's two types.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_store.hpp"
#include "support/temp_dir.hpp"

namespace vrk::modules::mod_filex {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before the next step looks at it.
void owner_file(const fs::path& path) { std::ofstream(path, std::ios::binary) << "x"; }

// What a listing visited: folder index, name, text, whether it was opened.
struct Seen {
    // Position of the folder in the list handed to the call; a listing of a single folder reports
    // 0.
    std::size_t folder;
    std::string name;
    std::string text;
    bool opened;
    // Lets whole vectors of visits be compared in one check, order included.
    bool operator==(const Seen&) const = default;
};
// GoogleTest finds this function through the namespace of its argument and uses it to show
// readable entries when a comparison fails.
void PrintTo(const Seen& s, std::ostream* out) {
    *out << "{" << s.folder << ", " << s.name << ", " << s.text << ", " << (s.opened ? "opened" : "not opened") << "}";
}

// Builds a type folder t with plain files, a hidden file, two links that lead out and a closed
// folder. below() describes a place in it and into() records what a listing visits there.
class FilexOwner : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "t" / "sub");
        fs::create_directories(dir / "outside");
        owner_file(dir / "t" / "a.txt");
        owner_file(dir / "t" / "b.txt");
        owner_file(dir / "t" / ".hidden");
        owner_file(dir / "outside" / "secret");
        fs::create_symlink(dir / "outside" / "secret", dir / "t" / "leak");
        fs::create_directory_symlink(dir / "outside", dir / "t" / "out");
        // The user folder lies in the listed folder: a closed tree.
        fs::create_directories(dir / "t" / "user");
        closed = closed_trees(dir / "t" / "user");
    }
    // Without components this means the folder itself. The closed trees go along with every place,
    // so calls on other folders obey them too.
    Below below(const fs::path& folder, std::vector<std::string> components = {}) const {
        return Below{folder.string(), std::move(components), closed};
    }
    // The returned function keeps a reference to the vector, which therefore has to outlive the
    // call that uses it.
    Visit into(std::vector<Seen>& seen) const {
        return [&seen](std::size_t folder, const std::string& name, std::string text,
                       const core::page_path::Opened& opened) {
            // The opened entry is reduced to yes or no: no means that the name was seen but the
            // entry could not be examined.
            seen.push_back({folder, name, std::move(text), static_cast<bool>(opened)});
        };
    }
    test::TempDir dir;
    core::page_path::Closed closed{};
};

// The pick stands between reading the names and visiting them: it receives what may be shown, and
// its answer sets which entries are visited and in what order.
TEST_F(FilexOwner, AListingShowsWhatAPageMayNameInTheOrderPicked) {
    std::vector<std::string> offered;
    // Notes the names only after sorting them, so the check does not depend on the order in which
    // the directory was read. Descending order also sets the visits apart from an alphabetical
    // listing.
    const Pick descending = [&offered](std::vector<std::string> names) {
        std::sort(names.begin(), names.end(), std::greater<>());
        offered = names;
        return names;
    };
    std::vector<Seen> seen;
    const auto t = (dir / "t").string();
    const Listing listing = list_folder(below(dir / "t"), descending, into(seen));
    ASSERT_TRUE(listing.folder);
    ASSERT_TRUE(listing.entries);
    // Neither the hidden file nor the user folder reach the pick; links that
    // lead out are shown, as entries that could not be examined.
    EXPECT_EQ(offered, (std::vector<std::string>{"sub", "out", "leak", "b.txt", "a.txt"}));
    // The text is the full path below the type folder. A link leading out keeps its own path here,
    // not that of its target.
    EXPECT_EQ(seen, (std::vector<Seen>{{0, "sub", t + "/sub", true},
                                       {0, "out", t + "/out", false},
                                       {0, "leak", t + "/leak", false},
                                       {0, "b.txt", t + "/b.txt", true},
                                       {0, "a.txt", t + "/a.txt", true}}));

    seen.clear();
    // Choosing nothing is no failure: the entries still answer success and no visit takes place.
    const Pick none = [](std::vector<std::string>) { return std::vector<std::string>{}; };
    EXPECT_TRUE(list_folder(below(dir / "t", {"sub"}), none, into(seen)).entries);
    EXPECT_TRUE(seen.empty());
}

// The result has two answers. The folder part fails if the folder cannot be opened, and the
// entries part fails if something goes wrong while its names are visited.
TEST_F(FilexOwner, AListingAnswersItsFolderAndItsEntriesApart) {
    const Pick all = [](std::vector<std::string> names) { return names; };
    std::vector<Seen> seen;
    // A missing folder and a file in its place give the read access error, while a link out and
    // the closed folder count as invalid input.
    const struct {
        const char* name;
        std::vector<std::string> components;
        VRKError folder;
    } cases[] = {
        {"a missing folder", {"nope"}, VRKError::ReadAccessException},
        {"a file for a folder", {"a.txt"}, VRKError::ReadAccessException},
        {"a link out of the type folder", {"out"}, VRKError::InvalidInput},
        {"the user folder", {"user"}, VRKError::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Listing listing = list_folder(below(dir / "t", c.components), all, into(seen));
        ASSERT_FALSE(listing.folder);
        EXPECT_EQ(listing.folder.error(), c.folder);
    }
    // The same vector served all the rows, so this shows that no refused folder led to a visit.
    EXPECT_TRUE(seen.empty());

    // A name that is no UTF-8 text ends the listing: nothing is visited after it.
    fs::create_directories(dir / "u");
    owner_file(dir / "u" / "a");
    owner_file(dir / "u" / "\xff");
    owner_file(dir / "u" / "z");
    // Ignores what it is offered and returns a fixed order, which puts the bad name between two
    // good ones. "a" is visited, the bad name stops the listing, and "z" must not appear.
    const Pick sorted = [](std::vector<std::string>) { return std::vector<std::string>{"a", "\xff", "z"}; };
    const Listing listing = list_folder(below(dir / "u"), sorted, into(seen));
    ASSERT_TRUE(listing.folder);
    ASSERT_FALSE(listing.entries);
    EXPECT_EQ(listing.entries.error(), VRKError::FileExchangeException);
    EXPECT_EQ(seen, (std::vector<Seen>{{0, "a", (dir / "u" / "a").string(), true}}));
}

// A folder that cannot be opened is passed over, but a bad name inside an opened folder fails the
// whole call.
TEST_F(FilexOwner, TypeFoldersAreListedInTurnSkippingThoseThatCannotBeOpened) {
    fs::create_directories(dir / "v");
    owner_file(dir / "v" / "only");
    // In order: a missing folder, a closed one, one with a single file and an empty one. The visit
    // must report index 2, so skipped folders still count in the numbering.
    const std::vector<Below> folders{below(dir / "missing"), below(dir / "t" / "user"), below(dir / "v"),
                                     below(dir / "t" / "sub")};
    std::vector<Seen> seen;
    ASSERT_TRUE(list_type_folders(folders, into(seen)));
    EXPECT_EQ(seen, (std::vector<Seen>{{2, "only", (dir / "v" / "only").string(), true}}));

    // Adds a name that is no UTF-8 text to the one folder that has entries; the folder list stays
    // the same.
    owner_file(dir / "v" / "\xfe");
    seen.clear();
    const auto listed = list_type_folders(folders, into(seen));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), VRKError::FileExchangeException);
}

// inspect answers in two steps, first for the folder and then for the entry below it, and each
// step can fail with an error of its own.
TEST_F(FilexOwner, AnEntryIsInspectedAfterItsFolder) {
    const auto t = (dir / "t").string();
    auto seen = inspect(below(dir / "t", {"sub"}), std::vector<std::string>{"nothing"});
    ASSERT_TRUE(seen.folder);
    ASSERT_TRUE(seen.entry);
    // Two levels: the entry part holds a value because the examination went well, and that value
    // is empty because nothing has this name.
    EXPECT_FALSE(*seen.entry) << "a name that names nothing is examined as such";
    EXPECT_EQ(seen.path, t + "/sub/nothing");

    seen = inspect(below(dir / "t"), std::vector<std::string>{"a.txt"});
    ASSERT_TRUE(seen.entry);
    EXPECT_TRUE(*seen.entry);

    // The link is part of the entry's name here, so the folder opens normally and the refusal
    // lands on the entry.
    seen = inspect(below(dir / "t"), std::vector<std::string>{"out", "secret"});
    ASSERT_TRUE(seen.folder);
    ASSERT_FALSE(seen.entry);
    EXPECT_EQ(seen.entry.error(), VRKError::InvalidInput);

    // a.txt exists in t itself, but below a missing folder it is the folder's error that answers.
    seen = inspect(below(dir / "t", {"nope"}), std::vector<std::string>{"a.txt"});
    ASSERT_FALSE(seen.folder);
    EXPECT_EQ(seen.folder.error(), VRKError::ReadAccessException);
}

// Both types must belong to the same origin and entity, though they may be spread over several
// records of that pair.
TEST(FilexOwnerStore, ATransfersTwoTypesAreFoundTogetherOrNotAtAll) {
    // The first and third records share origin and entity, each with one type. The second has the
    // same entity name and a type "two" under another origin, which must not be mixed in.
    const std::vector<Entity> entities{
        Entity{"https://a", "e", {EntityType{"one", "/one"}}},
        Entity{"https://b", "e", {EntityType{"two", "/b-two"}}},
        Entity{"https://a", "e", {EntityType{"two", "/two"}}},
    };
    const auto both = get_entity_types(entities, "https://a", "e", "one", "two");
    ASSERT_TRUE(both);
    // Records of one pair are not merged by the lookup, so the entity has the single type of its
    // own record even though "two" came from the third.
    EXPECT_EQ(both->entity.types.size(), 1u) << "the entity of the first type";
    EXPECT_EQ(both->from.path, "/one");
    EXPECT_EQ(both->to.path, "/two");
    // Source and destination may be the same type; both then come from the third record.
    EXPECT_EQ(get_entity_types(entities, "https://a", "e", "two", "two")->from.path, "/two");
    EXPECT_FALSE(get_entity_types(entities, "https://a", "e", "one", "three"));
    EXPECT_FALSE(get_entity_types(entities, "https://a", "e", "three", "one"));
    // The second origin has "two" but not "one". The "one" of the first origin does not fill the
    // gap.
    EXPECT_FALSE(get_entity_types(entities, "https://b", "e", "one", "two"));
}

}  // namespace
}  // namespace vrk::modules::mod_filex
