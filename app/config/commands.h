// The bodies of the settings commands. Each changing command is one
// transaction on the shared document: resolve the path, take the lock, change
// a copy, write the copy whole, install it, answer a second copy; a failure
// at any step leaves the document in memory as it was. The command table
// answers a returned document with SettingsToJson and an error with its
// display text.
#pragma once

#include "app/config/codec.h"
#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/shell/app.h"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace tamrix::config {

// config_load: a copy of the document.
Settings ConfigLoad(SettingsState& state);
// config_save_section (and the launch-at-login command): applies one
// section; after the lock is released "general" reconciles launch at login
// and every other section queues an engine reload named after it.
AppResult<Settings> SaveSection(const AppHandle& app, SettingsState& state, std::string name, boost::json::value value);
// config_seed_sections: every entry seeded in order in one transaction
// (SeedSectionValue: no stored field is replaced, whatever the caller had
// read); the first failure changes nothing at all.
AppResult<Settings> SeedSections(const App& app, SettingsState& state, std::vector<SeedSection> sections);
// config_reset_section: one section back to its reset value.
AppResult<Settings> ResetSectionCommand(const App& app, SettingsState& state, std::string name);
// config_reset_all: the default document; no copy of the old one is kept.
AppResult<Settings> ResetAll(const App& app, SettingsState& state);

}  // namespace tamrix::config
