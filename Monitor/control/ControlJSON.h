#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "Monitor/control/ControlMessage.h"

// The JSON forms of the control records on their own, as registry files hold them. Optional
// fields are left out when absent; a missing or null optional key reads as absent; unknown
// keys are ignored; byte strings are standard base64 with padding; UUIDs are written in upper
// case and read in either; integers must fit their field; NaN and infinities cannot be
// written. Records read this way get none of the message envelope's checks.
namespace Monitor::ControlJSON {

tl::expected<nlohmann::json, EncodingError> toJSON(const PairingOffer& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const Hello& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const StreamInfo& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const Playhead& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const Transport& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const SongInfo& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const TransportCommand& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const TransportResult& record);
tl::expected<nlohmann::json, EncodingError> toJSON(const Overview& record);

template <class Record>
tl::expected<Record, DecodingError> fromJSON(const nlohmann::json& object);

// The compact text of `value`; fails on text that is not UTF-8.
tl::expected<std::string, EncodingError> text(const nlohmann::json& value);

}  // namespace Monitor::ControlJSON
