#pragma once

// A store full of notes as years of use leave it: dictation-like texts, a third of them in one of 20 folders, a
// quarter tagged, one in fifty deleted, fifteen minutes apart.

#include "notes/notes_context.h"

#include <QString>
#include <QUuid>
#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

namespace sample_notes {

/// Dictation-like texts: 5 to 60 words from a small vocabulary, so that searches hit some notes and miss most.
inline QString sentence(std::mt19937& random) {
    static const char* words[] = {"meeting", "call",    "remember", "buy",   "milk",   "tomorrow", "project",
                                  "review",  "send",    "invoice",  "idea",  "for",    "the",      "and",
                                  "draft",   "release", "notes",    "check", "garden", "train",    "ticket"};
    std::uniform_int_distribution<int> length(5, 60);
    std::uniform_int_distribution<std::size_t> word(0, std::size(words) - 1);
    QString text;
    for (int i = length(random); i > 0; --i) {
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        text += QString::fromLatin1(words[word(random)]);
    }
    return text;
}

/// Fills `context` with `count` notes and saves; the notes' ids in the order made (oldest first).
inline std::vector<QUuid> fill(murmelo::NotesContext& context, int count) {
    using namespace murmelo;
    std::mt19937 random(42);
    std::vector<NoteFolderPtr> folders;
    std::vector<NoteTagPtr> tags;
    for (int i = 0; i < 20; ++i) {
        folders.push_back(NoteFolder::make(QStringLiteral("Folder %1").arg(i), NoteColor::blue));
        tags.push_back(NoteTag::make(QStringLiteral("Tag %1").arg(i), NoteColor::orange));
    }
    std::vector<QUuid> made;
    auto start = harbor::Clock::now() - std::chrono::hours(24 * 365 * 3);
    for (int i = 0; i < count; ++i) {
        NotePtr note = Note::make(QUuid::createUuid(), sentence(random), QStringLiteral("Anna's Watch"),
                                  start + std::chrono::minutes(15 * i));
        note->setDelivery(NoteDelivery::onMac, note->createdAt());
        if (i % 3 == 0)
            note->setFolder(folders[static_cast<std::size_t>(i) % folders.size()]);
        if (i % 4 == 0)
            note->setTags({tags[static_cast<std::size_t>(i) % tags.size()]});
        if (i % 50 == 0)
            note->setDeletedAt(note->createdAt());
        context.insert(note);
        made.push_back(note->id());
    }
    if (!context.save().ok())
        throw std::runtime_error("cannot write the bench notes");
    return made;
}

} // namespace sample_notes
