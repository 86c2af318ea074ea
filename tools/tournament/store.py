"""The results database: SQLite in WAL mode, one row per match.

Only the tournament runner (or a collect) writes, one process at a time: it
holds an exclusive lock on "<db>.lock" for as long as the store is open for
writing. Every match is recorded in its own transaction, so a runner that is
killed leaves the database as it was after the last recorded match, and one
that cannot write (a full disk) raises StoreError with the database's path and
SQLite's reason, the database still as it was after the last recorded match.
"""

import fcntl
import os
import sqlite3

COLUMNS = ("key", "bot_a", "bot_b", "map", "seed", "status", "winner", "win_condition", "resign_message",
           "turns", "a_titanium", "a_titanium_collected", "b_titanium", "b_titanium_collected",
           "a_units", "a_buildings", "b_units", "b_buildings", "replay", "wall_time", "exit_code",
           "stderr_tail")

SCHEMA = """
CREATE TABLE IF NOT EXISTS matches (
    key TEXT PRIMARY KEY,
    bot_a TEXT NOT NULL,
    bot_b TEXT NOT NULL,
    map TEXT NOT NULL,
    seed INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('ok', 'bot_failed', 'engine_error', 'timeout', 'crashed')),
    winner TEXT CHECK (winner IN ('A', 'B', 'draw', 'none')),
    win_condition TEXT,
    resign_message TEXT,
    turns INTEGER,
    a_titanium INTEGER,
    a_titanium_collected INTEGER,
    b_titanium INTEGER,
    b_titanium_collected INTEGER,
    a_units INTEGER,
    a_buildings INTEGER,
    b_units INTEGER,
    b_buildings INTEGER,
    replay TEXT,
    wall_time REAL,
    exit_code INTEGER,
    stderr_tail TEXT,
    recorded_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
"""


class StoreError(Exception):
    """The database cannot be opened or written (a full disk, a read-only folder, a damaged file)."""


class StoreBusy(StoreError):
    """Another runner writes this database."""


class Store:
    def __init__(self, path, write=True):
        self.path = path
        self._lock = None
        if write:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            self._lock = open(path + ".lock", "a")
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                self._lock.close()
                raise StoreBusy(f"{path} is being written by another tournament runner") from None
            try:
                self.conn = sqlite3.connect(path, isolation_level=None)
                self.conn.execute("PRAGMA journal_mode=WAL")
                self.conn.execute("PRAGMA synchronous=NORMAL")
                self.conn.executescript(SCHEMA)
            except sqlite3.Error as error:
                self._lock.close()
                raise StoreError(f"{path} could not be opened for writing: {error}") from None
        else:
            if not os.path.exists(path):
                raise FileNotFoundError(f"no results database at {path}")
            self.conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, isolation_level=None)
        self.conn.row_factory = sqlite3.Row

    def close(self):
        self.conn.close()
        if self._lock:
            self._lock.close()
            self._lock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def recorded_keys(self):
        return {row[0] for row in self.conn.execute("SELECT key FROM matches")}

    def _transaction(self, sql, values):
        try:
            self.conn.execute("BEGIN IMMEDIATE")
            try:
                cur = self.conn.execute(sql, values)
                self.conn.execute("COMMIT")
            except BaseException:
                # SQLite rolls back by itself after some failures (a full
                # disk among them); a second rollback would only hide why.
                if self.conn.in_transaction:
                    try:
                        self.conn.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                raise
        except sqlite3.IntegrityError:
            raise  # a row that does not fit the table, not a database that cannot be written
        except sqlite3.Error as error:
            raise StoreError(f"{self.path} could not be written: {error}") from None
        return cur.rowcount

    def record(self, result):
        """Records one match; a match already recorded keeps its first row."""
        sql = f"INSERT OR IGNORE INTO matches ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})"
        return self._transaction(sql, [result.get(c) for c in COLUMNS]) == 1

    def forget(self, statuses):
        """Drops the rows of the given statuses, so those matches are played again."""
        marks = ", ".join("?" * len(statuses))
        return self._transaction(f"DELETE FROM matches WHERE status IN ({marks})", list(statuses))

    def rows(self):
        return [dict(r) for r in self.conn.execute("SELECT * FROM matches ORDER BY key")]
