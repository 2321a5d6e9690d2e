// Path resolution, the existence test, decoding and encoding by file
// extension, and the field pass that applies the environment, defaults and
// required fields to a record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commons/atomic_file.h"
#include "commons/error.h"
#include "shared/config/describe.h"

namespace shared::config {

// A caller's own steps around the rename that replaces a document: they put
// one document's replacement after another's.
using SaveSteps = commons::ReplaceSteps;

// Expands a leading "$HOME", then a leading "$NAME" up to the first "/",
// and makes the result absolute against the working directory, cleaned.
// A "$NAME" with no "/" after it takes the whole rest as the variable's
// name, so "$CONFDIR" resolves to the value of CONFDIR (the working
// directory when unset).
commons::Result<std::string> ABSPathify(std::string_view inPath);

// True when the path, links followed, is a regular file.
bool Exists(std::string_view path);

// The extension of the last path element from its last "." on, dot included.
std::string Extension(std::string_view path);

// Decodes `data` into the target by extension: ".json", ".yml"/".yaml",
// ".toml", else TOML, JSON then YAML, the first that succeeds winning.
commons::Status unmarshalData(Target target, std::string_view ext, std::string_view data);
commons::Status unmarshalFile(Target target, const std::string& file);

// Encodes the target by extension (".json", ".yml"/".yaml", ".toml").
commons::Result<std::string> marshal(Target target, std::string_view ext);
// Encodes and writes. An existing regular file is replaced only with
// `overWrite`, through a temporary file renamed over it (links followed), so
// that a failure leaves the old document whole; its permission bits and
// owner stay. New files get permission bits 0600. A link that belongs
// neither to root nor to this process's user is refused, not followed.
// `steps` run around the rename of a replacement; a path that is no regular
// file and no missing one is written in place, without them.
commons::Status marshalFile(Target target, const std::string& file, bool overWrite,
                            const SaveSteps& steps = {});

// Decodes a YAML text into a value in place, as environment values and
// defaults are: null empties it, a mapping keeps what it does not name.
commons::Status DecodeYamlInto(const TypeOps& ops, void* value, std::string_view text);

// The field pass: environment overrides, then defaults and required fields,
// for every exposed field, down through records, present optionals and lists
// of records.
commons::Status unmarshalTags(Target target, const std::vector<std::string>& prefixes);

// The environment variables the field pass reads for a field named
// `field_name` under `prefixes` that names no variable of its own: the
// prefixes and the name joined by "_", then the same in upper case. The first
// one set wins.
std::vector<std::string> EnvNames(const std::vector<std::string>& prefixes,
                                  std::string_view field_name);

// The prefix list for the contents of `field`.
std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                            const FieldInfo& field);

// The value of HOME, empty when unset.
std::string userHomeDir();

}  // namespace shared::config
