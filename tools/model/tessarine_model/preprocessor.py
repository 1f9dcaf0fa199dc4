"""Log-mel front end: samples -> normalised log-mel features and their valid length."""

import torch
import torchaudio
from torch import nn

from .config import PreprocessorConfig


def frame_count(samples, hop_length: int):
    """Frames of a centred STFT over `samples` samples: samples // hop + 1."""
    return samples // hop_length + 1


class Preprocessor(nn.Module):
    """Fixed (not trainable) front end.

    Steps: samples at or past `audio_length` are zeroed; pre-emphasis
    y[n] = x[n] - p * x[n-1] (y[0] = x[0]) over the valid samples; a centred STFT
    (n_fft/2 zeros each side, periodic Hann window of win_length centred in
    n_fft); power spectrum; Slaney mel filterbank with Slaney area
    normalisation; log(mel + log_guard); per-feature mean and standard
    deviation (unbiased) over the valid frames, (x - mean) / (std + norm_eps);
    frames at or past the valid length set to 0.

    N samples give N // hop + 1 frames, and audio_length gives
    audio_length // hop + 1 valid frames.
    """

    def __init__(self, config: PreprocessorConfig = None):
        super().__init__()
        self.config = config or PreprocessorConfig()
        c = self.config
        if c.win_length > c.n_fft:
            raise ValueError("win_length must not exceed n_fft")
        window = torch.hann_window(c.win_length, periodic=True, dtype=torch.float64)
        left = (c.n_fft - c.win_length) // 2
        padded = torch.zeros(c.n_fft, dtype=torch.float64)
        padded[left:left + c.win_length] = window
        self.register_buffer("window", padded.float(), persistent=False)
        fb = torchaudio.functional.melscale_fbanks(
            n_freqs=c.n_fft // 2 + 1, f_min=c.f_min, f_max=c.f_max, n_mels=c.n_mels,
            sample_rate=c.sample_rate, norm="slaney", mel_scale="slaney")
        self.register_buffer("filterbank", fb.float(), persistent=False)  # [n_freqs, n_mels]

    def power_mel(self, signal: torch.Tensor) -> torch.Tensor:
        """Mel power spectrogram [B, n_mels, T] of an already masked, pre-emphasised signal [B, N]."""
        c = self.config
        spec = torch.stft(signal, n_fft=c.n_fft, hop_length=c.hop_length, win_length=c.n_fft,
                          window=self.window.to(signal.dtype), center=True, pad_mode="constant",
                          return_complex=True)
        power = spec.real ** 2 + spec.imag ** 2                     # [B, n_freqs, T]
        return torch.matmul(self.filterbank.to(signal.dtype).t(), power)

    def forward(self, audio_signal: torch.Tensor, audio_length: torch.Tensor):
        c = self.config
        n = audio_signal.shape[-1]
        length = audio_length.to(torch.int64).clamp(0, n)
        sample_mask = torch.arange(n, device=audio_signal.device)[None, :] < length[:, None]
        x = audio_signal * sample_mask
        y = torch.cat([x[:, :1], x[:, 1:] - c.preemph * x[:, :-1]], dim=1) * sample_mask

        log_mel = torch.log(self.power_mel(y) + c.log_guard)      # [B, n_mels, T]
        frames = log_mel.shape[-1]
        mel_length = torch.minimum(frame_count(length, c.hop_length), torch.tensor(frames))
        frame_mask = (torch.arange(frames, device=y.device)[None, :] < mel_length[:, None])[:, None, :]
        count = mel_length.to(log_mel.dtype)[:, None, None]
        mean = (log_mel * frame_mask).sum(-1, keepdim=True) / count.clamp(min=1)
        centred = (log_mel - mean) * frame_mask
        var = (centred ** 2).sum(-1, keepdim=True) / (count - 1).clamp(min=1)
        mel = centred / (var.sqrt() + c.norm_eps)
        return mel * frame_mask, mel_length
