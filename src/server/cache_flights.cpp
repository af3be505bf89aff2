/*
 * Keeps a map of shared flights under one mutex. A flight enters through join or take_over, gets
 * its answer in land, and is removed there if the answer is null, otherwise in leave.
 */
#include "server/cache_flights.hpp"

namespace quellbox::server {

CacheFlights::Joined CacheFlights::join(const Key& key) {
    std::lock_guard lock(mutex_);
    auto [place, fresh] = flights_.try_emplace(key);
    // Filled under the same lock that inserted the empty pointer, so no other caller sees it null.
    if (fresh) place->second = std::make_shared<CacheFlight>();
    return {place->second, fresh};
}

std::shared_ptr<CacheFlight> CacheFlights::take_over(const Key& key) {
    auto flight = std::make_shared<CacheFlight>();
    std::lock_guard lock(mutex_);
    flights_[key] = flight;
    return flight;
}

std::shared_ptr<const cache::CachedAnswer> CacheFlights::landed_answer(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto place = flights_.find(key);
    if (place == flights_.end()) return nullptr;
    return place->second->answer;
}

void CacheFlights::land(const Key& key, const std::shared_ptr<CacheFlight>& flight,
                        std::shared_ptr<const cache::CachedAnswer> answer) {
    {
        std::lock_guard lock(mutex_);
        flight->answer = answer;
        if (!answer) {
            auto place = flights_.find(key);
            // take_over may have put a newer flight under this key, and the old leader must not
            // remove that one.
            if (place != flights_.end() && place->second == flight) flights_.erase(place);
        }
    }
    // Set after the answer is in place, and outside the lock so that woken waiters needn't contend
    // for it.
    flight->landed.set();
}

void CacheFlights::leave(const Key& key, const std::shared_ptr<CacheFlight>& flight) {
    std::lock_guard lock(mutex_);
    auto place = flights_.find(key);
    if (place != flights_.end() && place->second == flight) flights_.erase(place);
}

}  // namespace quellbox::server
