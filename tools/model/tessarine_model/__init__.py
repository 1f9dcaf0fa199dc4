"""Reference networks of the Tessarine speech engine and their exporter.

The four kinds the engine runs natively (preprocessor, encoder, decoder, joint)
are ordinary PyTorch modules here: the encoder, decoder and joint are trainable,
the preprocessor is fixed. `export_model_set` writes them as compiled-model
directories (docs/model-format.md) that the C++ runtime loads.
"""

from .config import (EncoderConfig, DecoderConfig, JointConfig, PreprocessorConfig,
                     full_size_configs)
from .preprocessor import Preprocessor
from .encoder import Encoder
from .decoder import Decoder
from .joint import Joint
from .export import (export_model_set, export_preprocessor, export_encoder, export_decoder,
                     export_joint, write_compiled_model)

__all__ = [
    "PreprocessorConfig", "EncoderConfig", "DecoderConfig", "JointConfig", "full_size_configs",
    "Preprocessor", "Encoder", "Decoder", "Joint",
    "export_model_set", "export_preprocessor", "export_encoder", "export_decoder", "export_joint",
    "write_compiled_model",
]
