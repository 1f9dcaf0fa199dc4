"""Hyper-parameters of the four network kinds.

Each config is exported verbatim as the `hyperParameters` object of its
compiled model, so the field names here are the names the C++ kinds read.
"""

from dataclasses import asdict, dataclass, field
from typing import List


@dataclass
class PreprocessorConfig:
    sample_rate: int = 16000
    n_fft: int = 512
    win_length: int = 400
    hop_length: int = 160
    n_mels: int = 128
    f_min: float = 0.0
    f_max: float = 8000.0
    preemph: float = 0.97
    # log(mel + log_guard); 2^-24 keeps silence finite without touching speech levels.
    log_guard: float = 2.0 ** -24
    # Added to the per-feature standard deviation before dividing.
    norm_eps: float = 1e-5
    # Fixed choices, recorded so a reader can check them.
    window: str = "hann"          # periodic Hann of win_length, centred in n_fft
    mel_scale: str = "slaney"
    mel_norm: str = "slaney"
    center_padding: str = "zero"  # n_fft/2 zeros on each side

    def to_json(self):
        return asdict(self)


@dataclass
class EncoderConfig:
    n_mels: int = 128
    subsampling_channels: int = 256
    d_model: int = 1024
    num_layers: int = 24
    num_heads: int = 8
    ffn_dim: int = 4096
    conv_kernel: int = 9
    output_dim: int = 1024
    layer_norm_eps: float = 1e-5
    batch_norm_eps: float = 1e-5

    @property
    def subsampled_mels(self) -> int:
        f = self.n_mels
        for _ in range(3):
            f = (f - 1) // 2 + 1
        return f

    @property
    def has_output_projection(self) -> bool:
        return self.output_dim != self.d_model

    def to_json(self):
        return asdict(self)


@dataclass
class DecoderConfig:
    vocab_size: int = 8192
    blank_id: int = 8192
    hidden_size: int = 640
    num_layers: int = 2

    def to_json(self):
        return asdict(self)


@dataclass
class JointConfig:
    encoder_dim: int = 1024
    decoder_dim: int = 640
    joint_dim: int = 640
    vocab_size: int = 8192
    blank_id: int = 8192
    durations: List[int] = field(default_factory=lambda: [0, 1, 2, 3, 4])
    activation: str = "relu"
    # Number of top token candidates the exported joint reports (0: none).
    top_k: int = 0

    @property
    def num_durations(self) -> int:
        return len(self.durations)

    def to_json(self):
        d = asdict(self)
        d["num_durations"] = self.num_durations
        return d


def full_size_configs():
    """The shipped model's configuration: (preprocessor, encoder, decoder, joint)."""
    return PreprocessorConfig(), EncoderConfig(), DecoderConfig(), JointConfig()
