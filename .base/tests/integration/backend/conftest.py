"""The backend tests use the gateway helpers that live beside the gateway's own tests."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gateway"))
