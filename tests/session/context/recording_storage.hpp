/*
 * Writes one line of text for an overridden storage call and then hands the same arguments to the
 * in-memory base, so sessions behave as usual while a test reads back what was asked. The line is
 * written before the base runs, so a call that throws is recorded too. The mutex guards the list
 * alone and is released before the base call; with several threads the lines may therefore stand
 * in another order than the base did its work. A call through the qualified base name skips the
 * override and leaves no line.
 */
#pragma once
// The in-memory storage with a record of every call made to it, for checks of which storage
// calls the session context makes and with what. Each entry is the operation's name followed
// by its arguments, "-" standing for none.

#include <corvane/session/storage/in_memory_session_storage.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

class RecordingStorage : public InMemorySessionStorage {
public:
    // Returns a copy taken under the lock, so a caller can walk through it while other threads go
    // on adding lines.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    std::string generate_session_id() override {
        note("generate_session_id");
        return InMemorySessionStorage::generate_session_id();
    }
    bool consume_session_id(const std::string& id) override {
        note("consume_session_id " + id);
        return InMemorySessionStorage::consume_session_id(id);
    }
    std::string start_session(const std::string& id, const Expiry& expiry, const OptionalText& host,
                              const OptionalText& type, const OptionalText& port) override {
        // Host comes before type here, while update_ip_address writes type first. A start of id X
        // without expiry, with host h, type tcp and port 1, gives "start_session X - h tcp 1".
        note("start_session " + id + " " + (expiry ? expiry->iso() : "-") + " " + text(host) + " " + text(type) +
             " " + text(port));
        return InMemorySessionStorage::start_session(id, expiry, host, type, port);
    }
    void update_expiry(const std::string& id, const Expiry& expiry) override {
        note("update_expiry " + id + " " + (expiry ? expiry->iso() : "-"));
        InMemorySessionStorage::update_expiry(id, expiry);
    }
    void update_username(const std::string& id, const std::string& username) override {
        note("update_username " + id + " " + username);
        InMemorySessionStorage::update_username(id, username);
    }
    void update_ip_address(const std::string& id, const OptionalText& type, const OptionalText& host,
                           const OptionalText& port) override {
        note("update_ip_address " + id + " " + text(type) + " " + text(host) + " " + text(port));
        InMemorySessionStorage::update_ip_address(id, type, host, port);
    }
    void mark_logged_in(const std::string& id) override {
        note("mark_logged_in " + id);
        InMemorySessionStorage::mark_logged_in(id);
    }
    void mark_logged_out(const std::string& id) override {
        note("mark_logged_out " + id);
        InMemorySessionStorage::mark_logged_out(id);
    }
    void mark_opened(const std::string& id) override {
        note("mark_opened " + id);
        InMemorySessionStorage::mark_opened(id);
    }
    void mark_closed(const std::string& id) override {
        note("mark_closed " + id);
        InMemorySessionStorage::mark_closed(id);
    }
    std::optional<Value> get_session(const std::string& id) override {
        note("get_session " + id);
        return InMemorySessionStorage::get_session(id);
    }
    void set_variable(const std::string& db_id, const std::string& key, const Value& value) override {
        note("set_variable " + db_id + " " + key + " " + value.dump());
        InMemorySessionStorage::set_variable(db_id, key, value);
    }
    Value get_variable(const std::string& db_id, const std::string& key) override {
        note("get_variable " + db_id + " " + key);
        return InMemorySessionStorage::get_variable(db_id, key);
    }
    std::optional<Value> get_user_profile(const std::string& username) override {
        note("get_user_profile " + username);
        return InMemorySessionStorage::get_user_profile(username);
    }
    Value update_user_profile(const OptionalText& username, const ProfileFields& f) override {
        // Builds the whole line first and notes it once, so one update is one entry. Tests compare
        // against the order of this list, and a field shows up in the record only if it is named
        // here.
        std::string line = "update_user_profile " + text(username);
        for (const auto* field : {&f.first, &f.middle, &f.last, &f.email, &f.street, &f.city, &f.country,
                                  &f.zip_code, &f.line2, &f.sm_img, &f.lg_img})
            line += " " + text(*field);
        note(line);
        return InMemorySessionStorage::update_user_profile(username, f);
    }

private:
    // An empty text that is present stays empty and leaves two spaces in a row, so it can be told
    // from an absent one.
    static std::string text(const OptionalText& t) { return t ? *t : "-"; }
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    // Mutable because calls() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace corvane::test
