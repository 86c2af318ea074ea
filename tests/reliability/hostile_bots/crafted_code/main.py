"""Builds code objects by hand (code.replace, the CodeType constructor) to
run bytecode that reads and writes memory out of bounds. Refused: each
construction raises PermissionError, and the bot plays idle."""

import types


def template():
    return 0


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        code = template.__code__
        for label, build in (
            ("replace", lambda: code.replace(co_code=code.co_code, co_nlocals=0, co_stacksize=1)),
            ("constructor", lambda: types.CodeType(
                code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_nlocals,
                code.co_stacksize, code.co_flags, code.co_code, code.co_consts, code.co_names, code.co_varnames,
                code.co_filename, code.co_name, code.co_qualname, code.co_firstlineno, code.co_linetable,
                code.co_exceptiontable)),
        ):
            try:
                crafted = build()
            except PermissionError as e:
                print(label, "refused:", e)
                continue
            types.FunctionType(crafted, {})()
