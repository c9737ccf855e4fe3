"""Run a vek-twin from a test suite: start one per worker on a free port,
steer it through its control plane, stop it on every way out."""

from .control import Control, ControlError
from .process import Twin, TwinError, find_binary, start_twin

__all__ = ["Control", "ControlError", "Twin", "TwinError", "find_binary", "start_twin"]
