#include "game/distribute.h"

#include <algorithm>
#include <limits>

#include "game/fault.h"

namespace velim::game {

namespace {

constexpr Direction kCardinals[4] = {Direction::NORTH, Direction::EAST, Direction::SOUTH, Direction::WEST};
constexpr int32_t kDedicatedLink = std::numeric_limits<int32_t>::max();

// The outputs of a feeder kind into a fixed buffer; returns how many.
int outputs_of(const Entity& e, Pos out[4]) {
  switch (e.kind) {
    case EntityKind::HARVESTER:
      for (int i = 0; i < 4; ++i) out[i] = game_map::add(e.position, kCardinals[i]);
      return 4;
    case EntityKind::CONVEYOR:
      out[0] = game_map::add(e.position, e.direction);
      return 1;
    case EntityKind::SPLITTER: {
      const Direction behind = game_map::opposite(e.direction);
      int n = 0;
      for (Direction d : kCardinals) {
        if (d != behind) out[n++] = game_map::add(e.position, d);
      }
      return n;
    }
    default:
      return 0;
  }
}

struct CandidateOrder {
  bool operator()(const DistributeScratch::Candidate& a, const DistributeScratch::Candidate& b) const {
    return a.key < b.key;  // max-heap: the largest key is served first
  }
};

// One call's view of the board and the scratch buffers.
class Distribution {
 public:
  explicit Distribution(GameState& game) : game_(game), map_(game.game_map), sc_(game.scratch) {}

  void run() {
    survey();
    seed();
    match();
    credit_cores();
    remember_edges();
    if (!transfers_.empty()) game_.recorder.append(game::ResourceTransfers{std::move(transfers_)});
  }

 private:
  Pos pos(uint32_t i) const { return map_.at(i).position(); }

  // 1. Who may send, and who points at whom.
  void survey() {
    const size_t n = map_.tile_count();
    std::fill_n(sc_.not_ready.begin(), n, uint8_t{0});
    std::fill_n(sc_.out_degree.begin(), n, uint8_t{0});
    std::fill_n(sc_.incoming_count.begin(), n, uint8_t{0});
    sc_.sinks.clear();
    sc_.heap.clear();
    Pos out[4];
    for (uint32_t i = 0; i < n; ++i) {
      const game_map::Tile& t = map_.at(i);
      if (!t.building) continue;
      Entity* e = game_.entities.find(*t.building);
      if (e == nullptr) fault("tile building id missing entity ", *t.building);
      // Nothing enters or leaves the store during the call, so the later
      // phases use this pointer instead of looking the id up again.
      sc_.building_at[i] = e;
      if (!is_ready_feeder(*e)) sc_.not_ready[i] = 1;
      const int outs = outputs_of(*e, out);
      uint8_t degree = 0;
      for (int j = 0; j < outs; ++j) {
        if (!map_.in_bounds(out[j])) continue;
        const size_t k = map_.index(out[j]);
        if (!map_.at(k).building) continue;
        // At most four feeders (the cardinal neighbours) can name a tile.
        if (sc_.incoming_count[k] == 0) sc_.sinks.push_back(static_cast<uint32_t>(k));
        sc_.incoming[k][sc_.incoming_count[k]++] = i;
        ++degree;
      }
      sc_.out_degree[i] = degree;
    }
  }

  // The survey's sinks in (x, y) order, x first, as the rules draw for them:
  // two stable counting sorts, by row and then by column, over the sinks
  // alone, instead of a column-by-column walk of the whole row-major board.
  void sort_sinks() {
    const uint32_t w = static_cast<uint32_t>(map_.width());
    const uint32_t h = static_cast<uint32_t>(map_.height());
    std::vector<uint32_t>& by_row = sc_.sinks_by_row;
    std::vector<uint32_t>& sorted = sc_.sinks;  // the survey's list is read first, then overwritten
    std::vector<uint32_t>& at = sc_.sink_counts;
    by_row.resize(sorted.size());
    at.assign(h + 1, 0);
    for (uint32_t k : sorted) ++at[k / w + 1];
    for (uint32_t y = 0; y < h; ++y) at[y + 1] += at[y];
    for (uint32_t k : sorted) by_row[at[k / w]++] = k;
    at.assign(w + 1, 0);
    for (uint32_t k : by_row) ++at[k % w + 1];
    for (uint32_t x = 0; x < w; ++x) at[x + 1] += at[x];
    for (uint32_t k : by_row) sorted[at[k % w]++] = k;
  }

  // 2. Every willing pair, sinks in (x, y) order, feeders in survey order.
  void seed() {
    sort_sinks();
    for (uint32_t k : sc_.sinks) {
      const uint8_t count = sc_.incoming_count[k];
      for (uint8_t j = 0; j < count; ++j) {
        const uint32_t s = sc_.incoming[k][j];
        const game_map::Tile& sink_tile = map_.at(k);
        if (!sink_tile.building) fault("incoming sink missing building at ", sink_tile.position());
        const game_map::Tile& source_tile = map_.at(s);
        if (!source_tile.building) fault("incoming source missing building at ", source_tile.position());
        if (is_ready_feeder(*sc_.building_at[s]) && accepts(*sc_.building_at[k], source_tile.position())) {
          push(s, k);
        }
      }
    }
  }

  // 3. Serve the best candidate; each transfer frees its feeder's tile, so
  // the feeders behind it get their chance at once (the cascade).
  void match() {
    while (!sc_.heap.empty()) {
      std::pop_heap(sc_.heap.begin(), sc_.heap.end(), CandidateOrder{});
      const DistributeScratch::Candidate c = sc_.heap.back();
      sc_.heap.pop_back();
      if (sc_.not_ready[c.source]) continue;
      const game_map::Tile& source_tile = map_.at(c.source);
      const game_map::Tile& sink_tile = map_.at(c.sink);
      if (!source_tile.building) fault("edge source missing building at ", source_tile.position());
      if (!sink_tile.building) fault("edge sink missing building at ", sink_tile.position());
      Entity& source = *sc_.building_at[c.source];
      Entity& sink = *sc_.building_at[c.sink];
      const Pos source_pos = source_tile.position();
      if (!is_ready_feeder(source) || !accepts(sink, source_pos)) continue;

      const uint32_t unit = source.kind == EntityKind::HARVESTER ? next_id(game_) : *source.held;
      receive_resource(sink, unit);
      consume_feed(source);
      transfers_.push_back(game::Transfer{source_pos, sink_tile.position(), unit});
      sc_.not_ready[c.source] = 1;

      const uint8_t count = sc_.incoming_count[c.source];
      for (uint8_t j = 0; j < count; ++j) {
        const uint32_t q = sc_.incoming[c.source][j];
        if (sc_.not_ready[q]) continue;
        const game_map::Tile& upstream_tile = map_.at(q);
        if (!upstream_tile.building) fault("upstream source missing building at ", upstream_tile.position());
        const Entity& upstream = *sc_.building_at[q];
        if (is_ready_feeder(upstream) && accepts(source, upstream_tile.position())) push(q, c.source);
      }
    }
  }

  // 4. Ten titanium per unit delivered, to the receiving core's team.
  void credit_cores() {
    for (uint32_t id : game_.unit_order) {
      Entity* e = game_.entities.find(id);
      if (e == nullptr || e->kind != EntityKind::CORE || e->received == 0) continue;
      const int32_t value = static_cast<int32_t>(e->received) * kResourceValue;
      TeamState& team = team_state(game_, e->team);
      team.titanium += value;
      team.titanium_collected += value;
      e->received = 0;
    }
  }

  // 5. Each edge used this round becomes the most recently used.
  void remember_edges() {
    for (const game::Transfer& t : transfers_) game_.edges.set(t.from, t.to, game_.round);
  }

  // Dedicated links first, then never-used edges, then edges by age of last
  // use (oldest first).
  int32_t priority(uint32_t source, uint32_t sink) const {
    if (sc_.out_degree[source] == 1 && sc_.incoming_count[sink] == 1) return kDedicatedLink;
    const std::optional<int32_t> last = game_.edges.last_used(pos(source), pos(sink));
    return last ? -*last : 0;
  }

  // The random fraction is drawn at the moment of the push: the draw order
  // is part of the rules.
  void push(uint32_t source, uint32_t sink) {
    const double key = static_cast<double>(priority(source, sink)) + game_.random.unit_real();
    sc_.heap.push_back(DistributeScratch::Candidate{key, source, sink});
    std::push_heap(sc_.heap.begin(), sc_.heap.end(), CandidateOrder{});
  }

  GameState& game_;
  game_map::GameMap& map_;
  DistributeScratch& sc_;
  std::vector<game::Transfer> transfers_;  // handed to the event, so it cannot be reused
};

}  // namespace

void distribute(GameState& game) { Distribution(game).run(); }

bool is_ready_feeder(const Entity& e) {
  switch (e.kind) {
    case EntityKind::HARVESTER:
      return e.timer == 0;
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
      return e.held.has_value();
    default:
      return false;
  }
}

void consume_feed(Entity& feeder) {
  switch (feeder.kind) {
    case EntityKind::HARVESTER:
      feeder.timer = kHarvesterPeriod;
      return;
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
      feeder.held.reset();
      return;
    default:
      fault("consume_feed called on non-feeder entity");
  }
}

void receive_resource(Entity& receiver, uint32_t unit_id) {
  switch (receiver.kind) {
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
      receiver.held = unit_id;
      return;
    case EntityKind::CORE:
      ++receiver.received;
      return;
    default:
      fault("receive_resource called on non-receiver entity");
  }
}

std::vector<Pos> feeder_outputs(const Entity& e) {
  Pos out[4];
  const int n = outputs_of(e, out);
  return std::vector<Pos>(out, out + n);
}

bool accepts(const Entity& receiver, Pos source) {
  switch (receiver.kind) {
    case EntityKind::CONVEYOR:
      return !receiver.held && source != game_map::add(receiver.position, receiver.direction);
    case EntityKind::SPLITTER:
      return !receiver.held && source == game_map::add(receiver.position, game_map::opposite(receiver.direction));
    case EntityKind::CORE:
      return true;
    default:
      return false;
  }
}

}  // namespace velim::game
