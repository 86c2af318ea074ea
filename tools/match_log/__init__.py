"""What a match's units wrote, for the people who wrote their bots.

  marks      reads the engine's standard error with its turn marks into tagged entries
  sidecar    the "<replay>.log.json" file that keeps those entries beside the replay
  replay_log what the units printed, read back from the replay's UnitLog events
"""
