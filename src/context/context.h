// The application context: the built-in configuration handed to the framework at start-up.
#pragma once

#include <string>

#include "sorvanti/framework/context.h"

namespace sorvanti::context {

// Where updates come from and the key their packages are signed with (base64 of a minisign
// public-key file). Settings: SORVANTI_UPDATER_ENDPOINT and SORVANTI_UPDATER_PUBKEY replace
// them, SORVANTI_UPDATER_CA_FILE names a PEM file of trusted authorities instead of the
// system's (a private update server).
inline constexpr const char* kUpdateEndpoint = "https://updates.sorvanti.example/sites/sorvanti/beta/latest.json";
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTg4MjA4MjVGRjBEQjBBRQpSV1N1c0EzL0pRaUNxUGZKNVRZWExkQU16a0"
    "ZvUFM1TnpYdHJ2S3VkcVRNQkZuQk1pOFkyNytVSwo=";

// The program's version (context/version.cpp; a program linked with a definition of its own
// reports that one instead).
std::string app_version();

// The updater plugin's configuration: the built-in values, or the settings above.
nlohmann::json updater_config();

// The page's permission table: the plugin commands it may call, and the scopes of their
// arguments.
fw::Permissions page_permissions();

// The window, the page's permission table and the embedded page. Every value is fixed when the
// program is built.
fw::Context generate_context();

}  // namespace sorvanti::context
