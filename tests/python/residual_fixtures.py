"""A six-joint stop at 4 ms, its ZVD-shaped branch and the residual-switch
request built from them the way the window generation builds it; an
independent simulation of each joint's modes (scipy) to replay a command; and
a two-joint glide whose switch is easy to plan."""

import numpy as np
from scipy import signal

import _korrin_shaper
from shaper_fixtures import sampled_zvd, shape_with_numpy

shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing

TS = 0.004
# Joint speeds of an arm cruising near its limits (rad/s) and one lightly
# damped mode per joint.
SPEEDS = np.array([1.2, -0.9, 1.5, -2.0, 2.4, -3.0])
MODES = [np.array([[2.0 * np.pi * f, 0.04]]) for f in (3.0, 3.5, 4.0, 5.0, 6.0, 7.0)]


def stop_command(speeds=SPEEDS, accel_s=0.25, cruise_s=0.3, decel_s=0.3, hold_s=0.5):
    """Joint positions: rest, a raised-cosine speed-up, a cruise, a linear
    speed ramp down to rest, then rest."""
    n_acc, n_cruise, n_decel, n_hold = (int(round(x / TS)) for x in (accel_s, cruise_s, decel_s, hold_s))
    profile = np.concatenate([
        np.zeros(1),
        0.5 - 0.5 * np.cos(np.pi * np.arange(1, n_acc + 1) / n_acc),
        np.ones(n_cruise),
        np.linspace(1.0, 0.0, n_decel + 1)[1:],
        np.zeros(n_hold),
    ])
    return np.cumsum(np.outer(profile, speeds), axis=0) * TS


def path_coordinate(positions):
    return np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(positions, axis=0), axis=1))])


class StopScenario:
    """Raw and shaped stop, alignment target and advance, and the number of
    output samples w whose advanced time stays within the raw command."""

    def __init__(self, transition_margin_s, limits, modes=MODES):
        raw = stop_command()
        self.modes = modes
        self.time = np.arange(len(raw)) * TS
        padded = np.vstack([raw, np.repeat(raw[-1:], 60, axis=0)])
        shaped = np.column_stack(
            [shape_with_numpy(padded[:, j], sampled_zvd(modes[j], TS)) for j in range(raw.shape[1])])
        self.raw = timing.JointTrajectory(raw, dt=TS)
        self.shaped = timing.JointTrajectory(shaped, dt=TS)
        orchestrator = shaper.ResidualAlignmentOrchestrator(TS, 6, 6, shaper.ResidualPathScope.ALL_JOINTS, False)
        self.target = orchestrator.detect_target(
            self.raw.velocities, self.raw.accelerations, transition_margin_s, limits, True)
        self.advance = shaper.find_alignment_advance(
            path_coordinate(raw), path_coordinate(shaped), self.shaped.time, self.time,
            self.target.transition_start_index)
        self.stop = int(np.sum(self.time <= self.time[-1] - self.advance + 1e-12))
        self.limits = limits

    def state_limits(self):
        boxes = {}
        for name, bound in [("qd", self.limits.max_velocity_rad_s), ("qdd", self.limits.max_acceleration_rad_s2),
                            ("qddd", self.limits.max_jerk_rad_s3)]:
            if bound is not None:
                boxes[name] = timing.JointStateBox(-bound, bound)
        return timing.JointStateLimits(**boxes)

    def request(self, **overrides):
        limits = self.limits
        arguments = dict(
            raw_trajectory=self.raw,
            shaped_trajectory=self.shaped,
            attach_index=self.target.target_index,
            latest_start_index=self.target.transition_start_index,
            earliest_start_index=self.target.switch_earliest_start_index,
            advance_s=self.advance,
            shaping_weight=1.0,
            state_limits=self.state_limits(),
            search_resolution_samples=max(1, int(round(limits.search_resolution_s / TS))),
            max_qp_attempts=limits.max_qp_attempts,
            tracking_weight=limits.tracking_weight,
            acceleration_weight=limits.acceleration_weight,
            jerk_weight=limits.jerk_weight,
            max_extra_duration_fraction=limits.max_extra_duration_fraction,
            raw_command_duration_s=self.time[-1] - self.time[0],
            output_stop_index=self.stop,
            modal_params_by_axis=self.modes,
            modal_config=limits.modal_config,
            search_policy=limits.search_policy,
        )
        arguments.update(overrides)
        return shaper.ResidualSwitchRequest(**arguments)

    def spliced_command(self, solution):
        """The output the switch makes: raw before it, the switch, then the
        shaped branch read `advance` later (held at its end), up to w."""
        out = self.raw.positions[: self.stop].copy()
        start = solution.start_index
        switch = solution.trajectory.positions
        out[start : start + len(switch)] = switch
        after = np.arange(start + len(switch), self.stop)
        query = np.minimum(self.time[after] + self.advance, self.shaped.time[-1])
        for j in range(out.shape[1]):
            out[after, j] = np.interp(query, self.shaped.time, self.shaped.positions[:, j])
        return out


def modal_response(command, modes, ts):
    """Output of one joint's modes in series, each the base-excited
    oscillator (2 zeta wn s + wn^2) / (s^2 + 2 zeta wn s + wn^2) under a
    zero-order-held command, from rest at the first command."""
    y = np.asarray(command, dtype=float)
    for wn, zeta in np.atleast_2d(modes):
        numerator, denominator, _ = signal.cont2discrete(
            ([2.0 * zeta * wn, wn * wn], [1.0, 2.0 * zeta * wn, wn * wn]), ts, method="zoh")
        y = signal.lfilter(np.ravel(numerator), denominator, y - y[0]) + y[0]
    return y


def terminal_residual(command, modes, ts, horizon_s):
    """Largest |output - final command| at the sample instants of the
    horizon after the command ends and holds its last value."""
    h = int(np.ceil(horizon_s / ts))
    held = np.concatenate([command, np.full(h + 1, command[-1])])
    return np.max(np.abs(modal_response(held, modes, ts)[-h:] - command[-1]))


def glide_request(**overrides):
    """Two joints gliding at constant speed; the shaped branch is the same
    glide 0.05 s later, so with that advance every switch is easy."""
    time = np.arange(40) * 0.01
    speed = np.array([0.5, -0.3])
    shaped_time = np.arange(60) * 0.01
    arguments = dict(
        raw_trajectory=timing.JointTrajectory(np.outer(time, speed), dt=0.01),
        shaped_trajectory=timing.JointTrajectory(np.outer(shaped_time - 0.05, speed), dt=0.01),
        attach_index=30,
        latest_start_index=25,
        earliest_start_index=11,
        advance_s=0.05,
        shaping_weight=1.0,
        state_limits=timing.JointStateLimits(),
        search_resolution_samples=2,
        max_qp_attempts=10,
        tracking_weight=1.0,
        acceleration_weight=1.0,
        jerk_weight=0.01,
        initial_duration_samples=8,
    )
    arguments.update(overrides)
    return shaper.ResidualSwitchRequest(**arguments)
