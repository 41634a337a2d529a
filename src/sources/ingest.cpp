#include "sources/sources.hpp"

namespace tarnvale::sources {

void ingest(std::string_view, std::span<const std::uint8_t>) {}

}  // namespace tarnvale::sources
