"""Drive hmg-simulator from Python: start it, speak its control channel, end it."""

from .client import ControlError, Simulator, SimulatorEnded

__all__ = ["ControlError", "Simulator", "SimulatorEnded"]
