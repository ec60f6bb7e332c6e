export {
  defaultSoundSettings,
  feedbackTones,
  playFeedbackTone,
  readSoundSettings,
  sharedAudioContext,
  SOUND_SETTINGS_KEY,
  writeSoundSettings,
  type FeedbackTone,
  type SoundSettings,
  type ToneContext,
  type ToneContextSupplier,
} from "./sound";
