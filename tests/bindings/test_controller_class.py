"""The Controller class itself: its 81 methods, their text signatures, and the
parts of the call protocol that need no match (binding, the self check, no
constructor). The module is loaded from the engine library under its own
name, as the runner does."""

import glob
import importlib.machinery
import importlib.util
import inspect
import os
import unittest

ENGINE_ROOT = os.environ["VELIM_ENGINE_ROOT"]

# Every method, in the order the class declares it, with its text signature.
SIGNATURES = [
    "get_team($self, id=None)",
    "get_position($self, id=None)",
    "get_id($self)",
    "get_action_cooldown($self)",
    "get_move_cooldown($self)",
    "can_act($self)",
    "get_vision_radius_sq($self, id=None)",
    "get_hp($self, id=None)",
    "get_max_hp($self, id=None)",
    "get_entity_type($self, id=None)",
    "get_direction($self, id=None)",
    "get_stored_resource($self, id=None)",
    "get_stored_resource_id($self, id=None)",
    "get_tile_env($self, pos)",
    "get_tile_building_id($self, pos)",
    "get_tile_builder_bot_id($self, pos)",
    "is_tile_empty($self, pos)",
    "is_tile_passable($self, pos)",
    "is_in_vision($self, pos)",
    "get_map_width($self)",
    "get_map_height($self)",
    "get_current_round($self)",
    "get_cpu_time_elapsed($self)",
    "get_global_resources($self)",
    "get_global_ammo($self)",
    "can_convert_ammo($self, amount)",
    "convert_ammo($self, amount)",
    "get_scale_percent($self)",
    "get_conveyor_cost($self)",
    "get_splitter_cost($self)",
    "get_harvester_cost($self)",
    "get_barrier_cost($self)",
    "get_gunner_cost($self)",
    "get_sentinel_cost($self)",
    "get_launcher_cost($self)",
    "get_builder_bot_cost($self)",
    "get_unit_count($self)",
    "move($self, direction)",
    "can_move($self, direction)",
    "can_build_conveyor($self, position, direction)",
    "can_build_splitter($self, position, direction)",
    "can_build_harvester($self, position)",
    "can_build_barrier($self, position)",
    "can_build_gunner($self, position, direction)",
    "can_build_sentinel($self, position, direction)",
    "can_build_launcher($self, position)",
    "build_conveyor($self, position, direction)",
    "build_splitter($self, position, direction)",
    "build_harvester($self, position)",
    "build_barrier($self, position)",
    "build_gunner($self, position, direction)",
    "build_sentinel($self, position, direction)",
    "build_launcher($self, position)",
    "can_build($self, entity_type, position, extra=None)",
    "build($self, entity_type, position, extra=None)",
    "can_destroy($self, building_pos)",
    "destroy($self, building_pos)",
    "heal($self, position)",
    "can_heal($self, position)",
    "self_destruct($self)",
    "resign($self, message=None)",
    "read_store($self, index)",
    "write_store($self, index, value)",
    "get_gunner_target($self)",
    "get_attackable_tiles($self)",
    "get_attackable_tiles_from($self, position, direction, turret_type)",
    "can_fire($self, target)",
    "can_fire_from($self, position, direction, turret_type, target)",
    "fire($self, target)",
    "can_rotate($self, direction)",
    "rotate($self, direction)",
    "can_launch($self, bot_pos, target)",
    "launch($self, bot_pos, target)",
    "spawn_builder($self, position)",
    "get_nearby_tiles($self, dist_sq=None)",
    "get_nearby_entities($self, dist_sq=None)",
    "get_nearby_buildings($self, dist_sq=None)",
    "get_nearby_units($self, dist_sq=None)",
    "can_spawn($self, position)",
    "draw_indicator_line($self, pos_a, pos_b, r, g, b)",
    "draw_indicator_dot($self, pos, r, g, b)",
]


def load_controller_mod():
    (library,) = glob.glob(os.path.join(ENGINE_ROOT, "velim_engine*.so"))
    loader = importlib.machinery.ExtensionFileLoader("controller_mod", library)
    spec = importlib.util.spec_from_file_location("controller_mod", library, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class ControllerClassTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module = load_controller_mod()
        cls.Controller = cls.module.Controller

    def test_methods_in_declared_order_with_text_signatures(self):
        self.assertEqual(len(SIGNATURES), 81)
        declared = [name for name, value in vars(self.Controller).items() if not name.startswith("__")]
        self.assertEqual(declared, [s.split("(")[0] for s in SIGNATURES])
        for sig in SIGNATURES:
            name, params = sig.split("(", 1)
            with self.subTest(name=name):
                method = getattr(self.Controller, name)
                self.assertEqual(method.__text_signature__, "(" + params)
                self.assertEqual(method.__name__, name)
                self.assertEqual(method.__qualname__, "Controller." + name)
                # inspect reads the same signature; self is positional-only.
                parameters = list(inspect.signature(method).parameters.values())
                self.assertEqual(parameters[0].kind, inspect.Parameter.POSITIONAL_ONLY)
                self.assertTrue(inspect.ismethoddescriptor(method))

    def test_no_constructor(self):
        with self.assertRaises(TypeError) as cm:
            self.Controller()
        self.assertEqual(str(cm.exception), "No constructor defined for Controller")
        with self.assertRaises(TypeError):
            self.Controller(1, 2)

    def test_self_must_be_a_controller(self):
        # Binding comes first, then the self check.
        cases = [
            (lambda: self.Controller.get_hp(5), "'int' object cannot be converted to 'Controller'"),
            (lambda: self.Controller.get_tile_env("x", (1, 2)), "'str' object cannot be converted to 'Controller'"),
            (lambda: self.Controller.get_hp(5, 1, 2), "Controller.get_hp() takes at most 1 positional argument (2 given)"),
            (lambda: self.Controller.move(5), "Controller.move() missing required argument 'direction' (pos 1)"),
            (lambda: self.Controller.get_hp(5, idx=3), "Controller.get_hp() got an unexpected keyword argument 'idx'"),
            (lambda: self.Controller.get_hp(5, 3, id=3),
             "argument for Controller.get_hp() given by name ('id') and position (1)"),
            (lambda: self.Controller.get_id(5, 1), "Controller.get_id() takes no arguments (1 given)"),
            (lambda: self.Controller.get_id(), "unbound method Controller.get_id() needs an argument"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)

    def test_keyword_binding_reaches_the_self_check(self):
        # Correctly bound keywords pass binding and stop at the self check.
        with self.assertRaises(TypeError) as cm:
            self.Controller.write_store(None, value=1, index=2)
        self.assertIn("cannot be converted to 'Controller'", str(cm.exception))

    def test_internal_fault_is_not_an_exception(self):
        fault = self.module.EngineFault
        self.assertTrue(issubclass(fault, BaseException))
        self.assertFalse(issubclass(fault, Exception))

    def test_class_is_one_object_per_process(self):
        again = load_controller_mod()
        self.assertIs(again.Controller, self.Controller)


if __name__ == "__main__":
    unittest.main()
