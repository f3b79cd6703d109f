object FormUpdateMain: TFormUpdateMain
  Left = 0
  Top = 0
  BorderStyle = bsNone
  Caption = 'FormUpdateMain'
  ClientHeight = 72
  ClientWidth = 415
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  AlphaBlendValue = 200
  Position = poScreenCenter
  OnActivate = FormActivate
  OnClose = FormClose
  OnShow = FormShow
  object PrograsBar: TVisProgress
    Left = 6
    Top = 8
    Width = 402
    Height = 25
    Bar3D = lsDoubleLowered
    Bevel.StyleOuter = bvLowered
    Bevel.Mode = bmEdge
    Bevel.StandardStyle = lsDoubleRaised
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -11
    Font.Name = 'Tahoma'
    Font.Style = [fsBold]
    OptionsText = toCaption
    ParentFont = False
    SmallBar.BarColor = clYellow
    SmallBar.BarCount = 50
    SmallBar.HSpace = 1
    Step = 1
    UseFontColor = True
  end
  object HttpCli: THttpCli
    LocalAddr = '0.0.0.0'
    ProxyPort = '80'
    Agent = 'Mozilla/4.0 (compatible; NET)'
    Accept = 'image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*'
    NoCache = False
    ContentTypePost = 'application/x-www-form-urlencoded'
    MultiThreaded = True
    RequestVer = '1.0'
    FollowRelocation = True
    LocationChangeMaxCount = 5
    ServerAuth = httpAuthNone
    ProxyAuth = httpAuthNone
    BandwidthLimit = 10000
    BandwidthSampling = 1000
    Options = []
    Timeout = 30
    SocksAuthentication = socksNoAuthentication
    OnDocData = HttpCliDocData
    OnDocEnd = HttpCliDocEnd
  end
  object ZipBroker1: TZipBroker
    AddOptions = [AddDirNames]
    AddStoreSuffixes = [assGIF, assPNG, assZ, assZIP, assZOO, assARC, assLZH, assARJ, assTAZ, assTGZ, assLHA, assRAR, assACE, assCAB, assGZ, assGZIP, assJAR, assEXE, assJPG, assJPEG, ass7ZP, assMP3, assWMA, assWMV, assDVRMS, assAVI]
    ExtrOptions = [ExtrDirNames, ExtrOverWrite, ExtrForceDirs]
    HowToDelete = htdFinal
    NoSkipping = [stDupName]
  end
  object VisProgressTotal: TVisProgress
    Left = 5
    Top = 39
    Width = 402
    Height = 25
    Bar3D = lsDoubleLowered
    Bevel.StyleOuter = bvLowered
    Bevel.Mode = bmEdge
    Bevel.StandardStyle = lsDoubleRaised
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -11
    Font.Name = 'Tahoma'
    Font.Style = [fsBold]
    OptionsText = toCaption
    ParentFont = False
    SmallBar.BarColor = clYellow
    SmallBar.BarCount = 50
    SmallBar.HSpace = 1
    Step = 1
    UseFontColor = True
  end
end
