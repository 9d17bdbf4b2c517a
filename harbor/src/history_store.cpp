#include "harbor/history_store.h"

#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "harbor/text.h"

#include <algorithm>
#include <cmath>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>

namespace harbor {

namespace {

using std::chrono::milliseconds;

std::string upperCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}


// Seals by moving the entries into the record and back, so that a save does not copy every text once more.
Result<Bytes, CodecError> seal(std::vector<HistoryEntry>& entries, ByteView key) {
    HistoryList list{std::move(entries)};
    auto sealed = DirectCodec::seal(list, key, true);
    entries = std::move(list.entries);
    return sealed;
}

} // namespace

Result<JSON, JSONError> HistoryEntry::toJSON() const {
    JSON object = JSON::object();
    object["id"] = id;
    object["text"] = text;
    object["date"] = secondsSince2001(date);
    object["outcome"] = harbor::toJSON(outcome);
    return object;
}

Result<HistoryEntry, JSONError> HistoryEntry::fromJSON(JSON json) {
    if (auto object = json::requireObject(json); !object)
        return fail(object.error());
    auto id = json::requireString(json, "id");
    if (!id)
        return fail(id.error());
    if (!isUUID(*id))
        return fail(json::readingError("\"id\" is not a UUID"));
    auto text = json::requireString(json, "text");
    if (!text)
        return fail(text.error());
    auto date = json::requireNumber(json, "date");
    if (!date)
        return fail(date.error());
    if (!std::isfinite(*date))
        return fail(json::readingError("\"date\" is not a finite number"));
    auto outcomeValue = json.find("outcome");
    if (outcomeValue == json.end())
        return fail(json::readingError("missing key \"outcome\""));
    auto outcome = deliveryOutcomeFromJSON(*outcomeValue);
    if (!outcome)
        return fail(outcome.error());

    HistoryEntry entry;
    entry.id = upperCased(*id);
    entry.text = std::move(text).value();
    // A double of seconds does not carry a nanosecond time point back exactly; rounding to the millisecond (the
    // grain append gives every date) brings back the very date that was written.
    entry.date = std::chrono::round<milliseconds>(timeFromSecondsSince2001(*date));
    entry.outcome = *outcome;
    return entry;
}

Result<JSON, JSONError> HistoryList::toJSON() const {
    JSON array = JSON::array();
    for (const auto& entry : entries) {
        auto object = entry.toJSON();
        if (!object)
            return fail(object.error());
        array.push_back(std::move(object).value());
    }
    return array;
}

Result<HistoryList, JSONError> HistoryList::fromJSON(JSON json) {
    if (!json.is_array())
        return fail(json::readingError("expected an array"));
    HistoryList list;
    list.entries.reserve(json.size());
    for (auto& element : json) {
        auto entry = HistoryEntry::fromJSON(std::move(element));
        if (!entry)
            return fail(entry.error());
        list.entries.push_back(std::move(entry).value());
    }
    return list;
}

Result<HistoryStore, StorageError> HistoryStore::open(std::filesystem::path url, Bytes key, Clock::time_point now,
                                                      FileSystem& fs) {
    HistoryStore store(std::move(url), std::move(key), fs);
    auto data = files::readIfExists(store.url_, largestFileRead, fs);
    if (!data)
        return fail(data.error());
    if (*data) {
        auto list = DirectCodec::open<HistoryList>(**data, store.key_, true);
        if (!list)
            return fail(toStorageError(list.error()));
        store.entries_ = std::move(list->entries);
    }
    if (auto pruned = store.prune(now); !pruned)
        return fail(pruned.error());
    return store;
}

HistoryStore& HistoryStore::operator=(HistoryStore&& other) noexcept {
    if (this != &other) {
        if (!key_.empty())
            OPENSSL_cleanse(key_.data(), key_.size());
        entries_ = std::move(other.entries_);
        url_ = std::move(other.url_);
        key_ = std::move(other.key_);
        fs_ = other.fs_;
    }
    return *this;
}

HistoryStore::~HistoryStore() {
    if (!key_.empty())
        OPENSSL_cleanse(key_.data(), key_.size());
}

Result<void, StorageError> HistoryStore::append(std::string text, DeliveryOutcome outcome, Clock::time_point now) {
    // Such a text could never be written: kept in the list it would make every later save fail.
    if (!text::isValidUTF8(text))
        return fail(json::writingError("the text is not valid UTF-8"));
    // Whole milliseconds, rounded down so that the entry is never dated after the `now` it was made at.
    entries_.insert(entries_.begin(),
                    HistoryEntry{randomUUID(), std::move(text), std::chrono::floor<milliseconds>(now), outcome});
    if (auto pruned = prune(now); !pruned)
        return pruned;
    return save();
}

Result<void, StorageError> HistoryStore::prune(Clock::time_point now) {
    std::size_t before = entries_.size();
    std::erase_if(entries_,
                  [&](const HistoryEntry& entry) { return !(entry.date <= now && now - entry.date < retention); });
    if (entries_.size() > mostEntries)
        entries_.erase(entries_.begin() + mostEntries, entries_.end());
    if (entries_.size() == before && fileExists())
        return {};
    return save();
}

Result<void, StorageError> HistoryStore::remove(std::string_view id) {
    std::string wanted = upperCased(id);
    std::erase_if(entries_, [&](const HistoryEntry& entry) { return entry.id == wanted; });
    return save();
}

Result<void, StorageError> HistoryStore::clear() {
    entries_.clear();
    return save();
}

Result<void, StorageError> HistoryStore::save() {
    if (auto folder = files::createFolders(url_.parent_path(), folderMode, *fs_); !folder)
        return fail(folder.error());

    auto sealed = seal(entries_, key_);
    if (!sealed)
        return fail(toStorageError(sealed.error()));
    if (sealed->size() > largestFileWritten) {
        // Each entry adds its own JSON text and one comma to the array, so the oldest entries that must go can be
        // counted instead of resealing the whole list once per entry.
        std::size_t size = sealed->size();
        while (size > largestFileWritten && !entries_.empty()) {
            auto entryText = encodeJSON(entries_.back());
            std::size_t share = entryText ? entryText->size() + (entries_.size() > 1 ? 1 : 0) : size;
            size -= std::min(share, size);
            entries_.pop_back();
        }
        sealed = seal(entries_, key_);
        // The count is exact; this holds the limit even if it were not.
        while (sealed && sealed->size() > largestFileWritten && !entries_.empty()) {
            entries_.pop_back();
            sealed = seal(entries_, key_);
        }
        if (!sealed)
            return fail(toStorageError(sealed.error()));
    }

    if (auto replaced = files::replace(url_, *sealed, fileMode, files::Durability::atomic, *fs_); !replaced)
        return fail(replaced.error());
    return {};
}

bool HistoryStore::fileExists() const {
    struct stat status {};
    return ::stat(url_.c_str(), &status) == 0;
}

} // namespace harbor
