/*
 * Keeps a durable record of which dictation ids have been prepared and delivered, so a repeated
 * receipt is answered from the record instead of running its effect again. The in-memory State is
 * read from the file once in open, changed by prepare and markDelivered, and written back whole by
 * save, which reuses one text buffer. The coordinators lower-case each id and consult the journal.
 * They persist a prepared entry before running the effect and only then record the result, so a
 * crash in between leaves the id uncertain rather than forgotten.
 */
#include "harbor/delivery_journal.h"

#include "harbor/text.h"
#include "harbor/uuid.h"

#include <iterator>
#include <variant>

namespace harbor {

namespace {

// "delivered" must be a boolean and "updatedAt" a number of seconds since 2001. "outcome" is
// optional, and null reads the same as absent. Any other key is ignored.
Result<DeliveryJournal::Entry, JSONError> decodeEntry(const JSON& json) {
    if (!json.is_object())
        return fail(json::readingError("an entry is not an object"));
    auto delivered = json.find("delivered");
    if (delivered == json.end())
        return fail(json::readingError("missing key \"delivered\""));
    if (!delivered->is_boolean())
        return fail(json::readingError("\"delivered\" is not a boolean"));
    auto updatedAt = json.find("updatedAt");
    if (updatedAt == json.end())
        return fail(json::readingError("missing key \"updatedAt\""));
    if (!updatedAt->is_number())
        return fail(json::readingError("\"updatedAt\" is not a number"));
    DeliveryJournal::Entry entry;
    entry.delivered = delivered->get<bool>();
    entry.updatedAt = timeFromSecondsSince2001(updatedAt->get<double>());
    if (auto outcome = json.find("outcome"); outcome != json.end() && !outcome->is_null()) {
        auto value = deliveryOutcomeFromJSON(*outcome);
        if (!value)
            return fail(value.error());
        entry.outcome = *value;
    }
    return entry;
}

} // namespace

// Written as a stream: the journal is rewritten twice per dictation, and building a tree of a thousand
// entries first costs more than the text itself.
Result<std::string, JSONError> DeliveryJournal::encode(const State& state) {
    std::string out;
    if (auto encoded = encode(state, out); !encoded)
        return fail(encoded.error());
    return out;
}

// Writes {"receiverID":…,"entries":{id:{…},…}} directly into `out`, which is cleared first so a
// reused buffer holds only this state. On failure `out` holds a partial text.
Result<void, JSONError> DeliveryJournal::encode(const State& state, std::string& out) {
    out.clear();
    // A size guess of about 112 bytes per entry, only to avoid regrowing; the real text may be
    // longer or shorter.
    out.reserve(64 + state.entries.size() * 112);
    out += "{\"receiverID\":";
    if (auto written = json::appendString(out, state.receiverID); !written)
        return fail(written.error());
    out += ",\"entries\":{";
    bool first = true;
    for (const auto& [id, entry] : state.entries) {
        if (!first)
            out += ',';
        first = false;
        if (auto written = json::appendString(out, id); !written)
            return fail(written.error());
        out += entry.delivered ? ":{\"delivered\":true,\"updatedAt\":" : ":{\"delivered\":false,\"updatedAt\":";
        if (auto written = json::appendNumber(out, secondsSince2001(entry.updatedAt)); !written)
            return fail(written.error());
        // The raw outcome names come from the fixed outcome table, so they are written between
        // quotes without escaping.
        if (entry.outcome) {
            out += ",\"outcome\":\"";
            out += rawValue(*entry.outcome);
            out += '"';
        }
        out += '}';
    }
    out += "}}";
    return {};
}

// Unknown keys at either level are ignored, and the first entry that fails to read fails the whole
// journal.
Result<DeliveryJournal::State, JSONError> DeliveryJournal::decode(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed)
        return fail(parsed.error());
    if (auto object = json::requireObject(*parsed); !object)
        return fail(object.error());
    auto receiverID = json::requireString(*parsed, "receiverID");
    if (!receiverID)
        return fail(receiverID.error());
    auto entries = parsed->find("entries");
    if (entries == parsed->end())
        return fail(json::readingError("missing key \"entries\""));
    if (!entries->is_object())
        return fail(json::readingError("\"entries\" is not an object"));
    State state;
    state.receiverID = std::move(receiverID).value();
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        auto entry = decodeEntry(it.value());
        if (!entry)
            return fail(entry.error());
        state.entries[it.key()] = *entry;
    }
    return state;
}

// A missing file starts a fresh journal with a new random receiverID, saved at once so the id
// survives a restart. A file that exists but cannot be read or decoded makes open fail and is left
// as it is.
Result<DeliveryJournal, StorageError> DeliveryJournal::open(const std::filesystem::path& url, FileSystem& fs) {
    DeliveryJournal journal(url, fs);
    auto contents = files::readIfExists(url, largestFile, fs);
    if (!contents)
        return fail(contents.error());
    if (*contents) {
        auto state = decode(asText(**contents));
        if (!state)
            return fail(state.error());
        journal.state = std::move(state).value();
        return journal;
    }
    journal.state.receiverID = randomUUID();
    if (auto saved = journal.save(); !saved)
        return fail(saved.error());
    return journal;
}

// Absent means never prepared, and prepared but not delivered reads as uncertain. A delivered
// entry with no stored outcome reads as copied.
std::optional<DeliveryOutcome> DeliveryJournal::outcome(const std::string& id) const {
    auto it = state.entries.find(id);
    if (it == state.entries.end())
        return std::nullopt;
    if (!it->second.delivered)
        return DeliveryOutcome::uncertain;
    return it->second.outcome.value_or(DeliveryOutcome::copied);
}

bool DeliveryJournal::wasDelivered(const std::string& id) const {
    auto it = state.entries.find(id);
    return it != state.entries.end() && it->second.delivered;
}

bool DeliveryJournal::wasPrepared(const std::string& id) const { return state.entries.count(id) != 0; }

namespace {
// An id the file cannot hold must not enter the state: every later save would fail on it.
Result<void, StorageError> checkStorable(const std::string& id) {
    // Runs before the state changes, so a rejected id leaves both memory and file as they were.
    if (!text::isValidUTF8(id))
        return fail(json::writingError("the id is not valid UTF-8"));
    return {};
}

// A save that failed before the file was replaced left no trace of the change on disk.
bool leftFileUnchanged(const StorageError& error) {
    if (auto file = std::get_if<FileError>(&error))
        return file->fileUnchanged;
    return std::holds_alternative<JSONError>(error); // the state could not be encoded; nothing was written
}
} // namespace

Result<void, StorageError> DeliveryJournal::prepare(const std::string& id, Clock::time_point now) {
    if (auto storable = checkStorable(id); !storable)
        return storable;
    // What the prepare replaces and drops is kept until the save is over: when the file provably stayed as it
    // was, memory must too, or the id would count as prepared (uncertain on every retry, and on disk with the
    // next save) for a dictation whose effect never ran.
    std::map<std::string, Entry> dropped;
    // Pruning runs on every prepare. Entries whose age reaches retention move into `dropped`
    // rather than being erased, so they can be merged back. `next` is taken first because
    // extracting invalidates `it`.
    for (auto it = state.entries.begin(); it != state.entries.end();) {
        auto next = std::next(it);
        // Entries dated in the future stay: a clock set back must not make the journal forget.
        if (now - it->second.updatedAt >= retention)
            dropped.insert(state.entries.extract(it));
        it = next;
    }
    std::optional<Entry> replaced;
    if (auto it = state.entries.find(id); it != state.entries.end())
        replaced = it->second;
    // A new or repeated id becomes undelivered at `now`, which later reads as uncertain until a
    // delivered result is recorded.
    state.entries[id] = Entry{false, now, std::nullopt};

    auto saved = save();
    // When the failure came after the file was replaced, memory keeps the change, since it now
    // matches the disk.
    if (!saved && leftFileUnchanged(saved.error())) {
        if (replaced)
            state.entries[id] = *replaced;
        else
            state.entries.erase(id);
        state.entries.merge(dropped);
    }
    return saved;
}

// Overwrites any earlier entry for `id`; unlike prepare, it does not roll memory back when the
// save fails.
Result<void, StorageError> DeliveryJournal::markDelivered(const std::string& id, Clock::time_point now,
                                                         DeliveryOutcome outcome) {
    if (auto storable = checkStorable(id); !storable)
        return storable;
    state.entries[id] = Entry{true, now, outcome};
    return save();
}

Result<void, StorageError> DeliveryJournal::save() {
    if (auto folder = files::createFolders(url_.parent_path(), folderMode, *fs_); !folder) {
        FileError error = folder.error();
        error.fileUnchanged = true; // the journal file was not touched
        return fail(std::move(error));
    }
    if (auto encoded = encode(state, buffer_); !encoded)
        return fail(encoded.error());
    // Every save rewrites the whole file from the full state, requested as durable.
    if (auto written = files::replace(url_, asBytes(buffer_), fileMode, files::Durability::durable, *fs_); !written)
        return fail(written.error());
    return {};
}

Result<DeliveryOutcome, StorageError> DeliveryCoordinator::acceptReceipt(const std::string& id,
                                                                         const std::string& text, bool allowPaste,
                                                                         const ReceiptEffect& effect) {
    // Ids are compared lower-cased, so ids differing only in letter case share one entry.
    std::string key = text::lowercased(id);
    // An id already in the journal returns its recorded outcome without running the effect again;
    // an id that was only prepared returns uncertain.
    if (auto prior = journal.outcome(key))
        return *prior;
    // The prepared entry is saved before the effect runs; if that save fails, the effect never
    // runs.
    if (auto prepared = journal.prepare(key, clock_()); !prepared)
        return fail(prepared.error());
    DeliveryOutcome result = effect(text, allowPaste);
    // An uncertain effect leaves the entry undelivered on disk, so later receipts of this id also
    // read uncertain.
    if (result == DeliveryOutcome::uncertain)
        return result;
    // Written directly rather than through markDelivered, since the id already passed the storable
    // check in prepare. A failing save here is reported even though the effect has run, and memory
    // keeps the delivered entry.
    journal.state.entries[key] = DeliveryJournal::Entry{true, clock_(), result};
    if (auto saved = journal.save(); !saved)
        return fail(saved.error());
    return result;
}

// The three-way answer: delivered ids are duplicates and prepared-only ids are uncertain. A
// successful effect is recorded as copied.
Result<DeliveryCoordinator::Outcome, StorageError> DeliveryCoordinator::accept(const std::string& id,
                                                                               const std::string& text,
                                                                               bool allowPaste, const Effect& effect) {
    std::string key = text::lowercased(id);
    if (journal.wasDelivered(key))
        return Outcome::duplicate;
    if (journal.wasPrepared(key))
        return Outcome::uncertain;
    if (auto prepared = journal.prepare(key, clock_()); !prepared)
        return fail(prepared.error());
    if (!effect(text, allowPaste))
        return Outcome::uncertain;
    journal.state.entries[key] = DeliveryJournal::Entry{true, clock_(), DeliveryOutcome::copied};
    if (auto saved = journal.save(); !saved)
        return fail(saved.error());
    return Outcome::delivered;
}

std::string_view rawValue(DeliveryCoordinator::Outcome outcome) {
    switch (outcome) {
    case DeliveryCoordinator::Outcome::delivered:
        return "delivered";
    case DeliveryCoordinator::Outcome::duplicate:
        return "duplicate";
    case DeliveryCoordinator::Outcome::uncertain:
        return "uncertain";
    }
    // Reached only for a value outside the three enumerators.
    return "uncertain";
}

} // namespace harbor
