"""Tournament settings from a small config file (JSON or INI).

JSON: an object with any of the keys below. INI: a [tournament] section;
list values are separated by blanks or commas.

  bots, maps, seeds      lists (seeds are integers)
  out                    output directory (relative to the config file)
  jobs, timeout, turn_timeout, memory_mb, write_mb    integers (timeouts in ms)
  sandbox, site          true / false (site: keep Python's site module in matches)
  executor               local or slurm
"""

import configparser
import json
import os
import re

LISTS = ("bots", "maps", "seeds")
INTEGERS = ("jobs", "timeout", "turn_timeout", "memory_mb", "write_mb")
BOOLEANS = ("sandbox", "site")
KEYS = LISTS + INTEGERS + BOOLEANS + ("out", "executor")


class ConfigError(Exception):
    pass


def _from_ini(path):
    parser = configparser.ConfigParser()
    try:
        parser.read(path, encoding="utf-8")
    except configparser.Error as e:
        raise ConfigError(f"{path}: {e}") from None
    if not parser.has_section("tournament"):
        raise ConfigError(f"{path}: no [tournament] section")
    section = parser["tournament"]
    raw = {}
    for key in section:
        if key in LISTS:
            raw[key] = [v for v in re.split(r"[\s,]+", section[key]) if v]
        elif key in BOOLEANS:
            try:
                raw[key] = section.getboolean(key)
            except ValueError:
                raise ConfigError(f"{path}: {key} must be true or false") from None
        else:
            raw[key] = section[key]
    return raw


def load(path):
    """The settings of a config file, checked, as a dict of the keys it gives."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise ConfigError(f"cannot read config {path}: {e.strerror}") from None
    if text.lstrip().startswith("{"):
        try:
            raw = json.loads(text)
        except ValueError as e:
            raise ConfigError(f"{path}: {e}") from None
    else:
        raw = _from_ini(path)
    unknown = sorted(set(raw) - set(KEYS))
    if unknown:
        raise ConfigError(f"{path}: unknown setting {', '.join(unknown)}")
    out = {}
    for key, value in raw.items():
        if key in LISTS:
            if not isinstance(value, list):
                raise ConfigError(f"{path}: {key} must be a list")
            value = [str(v) for v in value]
            if key == "seeds":
                try:
                    value = [int(v) for v in value]
                except ValueError:
                    raise ConfigError(f"{path}: seeds must be integers") from None
        elif key in INTEGERS:
            try:
                value = int(value)
            except (TypeError, ValueError):
                raise ConfigError(f"{path}: {key} must be an integer") from None
        elif key in BOOLEANS:
            if not isinstance(value, bool):
                raise ConfigError(f"{path}: {key} must be true or false")
        elif key == "out":
            value = os.path.join(os.path.dirname(os.path.abspath(path)), str(value))
        elif key == "executor" and value not in ("local", "slurm"):
            raise ConfigError(f"{path}: executor must be local or slurm")
        out[key] = value
    return out
